// The text exposition format, version 0.0.4.
//
// For every family: "# HELP <name> <help>" (backslash and line feed escaped),
// "# TYPE <name> counter|gauge|untyped", then one line per sample:
// <name>{<label>="<value>",...} <value>, label pairs in label-name order, label
// values with backslash, double quote and line feed escaped. Thread-safe.
#ifndef CORVANE_PROM_TEXT_FORMAT_H_
#define CORVANE_PROM_TEXT_FORMAT_H_

#include <span>
#include <string>

#include "prom/body_sink.h"
#include "prom/gather.h"

namespace corvane::prom {

// Writes the whole exposition of `g` into `out`, a few kilobytes at a time.
void EncodeText(const Gathered& g, BodySink& out);

// The same for some of its families only (a part of g.families).
void EncodeText(const Gathered& g, std::span<const Family> families, BodySink& out);

// Appends the whole exposition of `g` to *out.
void EncodeText(const Gathered& g, std::string* out);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_TEXT_FORMAT_H_
