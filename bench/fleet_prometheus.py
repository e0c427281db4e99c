"""The fleet's Prometheus servers: two agents that scrape a shard each and a
central server they remote-write to, configured from deploy/prometheus; and
the queries the checks and measurements ask of them.

Single-threaded use only.
"""

import json
import os
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import yaml

from benchlib import ROOT, free_port
from fleet_checks import CheckFailed, wait_until

DEPLOY = os.path.join(ROOT, "deploy", "prometheus")
# The alerting rules as shipped, loaded unchanged by the central server.
SHIPPED_RULES = os.path.join(DEPLOY, "corvane-rules.yml")


class Prometheus:
    """One Prometheus server on a free loopback port, with a folder of its own."""

    def __init__(self, name, workdir):
        self.name = name
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "prometheus.yml")
        self.proc = None
        self.cgroup = None

    def start(self, res, cpu, extra):
        argv = ["prometheus", f"--config.file={self.config}",
                f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"] + extra
        err = open(os.path.join(self.dir, "prometheus.log"), "ab")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, cwd=self.dir)
        err.close()
        res.processes.append(self.proc)
        self.cgroup = cpu.group(self.name)
        cpu.join(self.cgroup, self.proc.pid)

    def wait_ready(self, timeout=60):
        def ready():
            if self.proc.poll() is not None:
                raise CheckFailed(f"{self.name} exited: see {self.dir}/prometheus.log")
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as r:
                return r.status == 200
        wait_until(f"{self.name} ready", timeout, ready)

    def api(self, path, **params):
        url = f"{self.url}/api/v1/{path}?" + urllib.parse.urlencode(params, doseq=True)
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:
            raise CheckFailed(f"{self.name} {path} {params}: {e.code} {e.read().decode()}")
        if body.get("status") != "success":
            raise CheckFailed(f"{self.name} {path} {params}: {body}")
        return body["data"]

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        return self.api("query", **params)["result"]

    def scalar_by(self, expr, label, at=None):
        return {r["metric"].get(label, ""): float(r["value"][1]) for r in self.query(expr, at)}

    def samples(self, expr, seconds):
        """The raw samples of one series over the last seconds: [(time, value)]."""
        result = self.query(f"{expr}[{int(seconds)}s]")
        if len(result) != 1:
            return []
        return [(float(t), float(v)) for t, v in result[0]["values"]]

    def metric_total(self, name):
        """A counter from the server's own /metrics, summed over its labels."""
        with urllib.request.urlopen(self.url + "/metrics", timeout=10) as r:
            values = [float(line.rsplit(" ", 1)[1]) for line in r.read().decode().splitlines()
                      if line.startswith((name + " ", name + "{"))]
        if not values:
            raise KeyError(name)
        return sum(values)


def agent_config(index, interval, targets, ca_file, password_file, agent, central):
    with open(os.path.join(DEPLOY, "fleet-agent.yml")) as f:
        cfg = yaml.safe_load(f)
    cfg["global"]["scrape_interval"] = f"{interval}s"
    for job in cfg["scrape_configs"]:
        name = job["job_name"]
        if name in targets:
            job["file_sd_configs"] = [{"files": [targets[name]], "refresh_interval": "5s"}]
            for rule in job["relabel_configs"]:
                if rule.get("action") == "keep":
                    rule["regex"] = str(index)
        if "tls_config" in job:
            job["tls_config"]["ca_file"] = ca_file
            job["basic_auth"]["password_file"] = password_file
        if name == "prometheus-agent":
            job["static_configs"] = [{"targets": [f"127.0.0.1:{agent.port}"]}]
    cfg["remote_write"][0]["url"] = f"{central.url}/api/v1/write"
    with open(agent.config, "w") as f:
        yaml.safe_dump(cfg, f)


def short_rules(path, interval):
    """The shipped rules with every `for:` shortened; each alert labelled as the copy's."""
    with open(SHIPPED_RULES) as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        group["name"] += "-short-for"
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = f"{3 * interval}s"
            rule.setdefault("labels", {})["rules"] = "short-for"
    with open(path, "w") as f:
        yaml.safe_dump(rules, f)


def central_config(central, interval, rule_files):
    with open(os.path.join(DEPLOY, "fleet-central.yml")) as f:
        cfg = yaml.safe_load(f)
    cfg["global"]["scrape_interval"] = f"{interval}s"
    cfg["global"]["evaluation_interval"] = f"{interval}s"
    cfg["rule_files"] = rule_files
    cfg["scrape_configs"][0]["static_configs"] = [{"targets": [f"127.0.0.1:{central.port}"]}]
    with open(central.config, "w") as f:
        yaml.safe_dump(cfg, f)
