#!/usr/bin/env bash
# Checks the Prometheus material of deploy/prometheus with promtool: the scrape
# configurations (a single server's, and a sharded fleet's agent and central
# server), the alerting rules, and the rules' own unit tests.
#
# usage: check_prometheus.sh <source dir>
set -euo pipefail

dir=$(cd "$1/deploy/prometheus" && pwd)
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool is not installed (Debian package prometheus)"
  exit 77
fi
cd "$dir"
promtool check config scrape.yml
promtool check config --agent fleet-agent.yml
promtool check config fleet-central.yml
promtool check rules corvane-rules.yml
promtool test rules corvane-rules.test.yml
