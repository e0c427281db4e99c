// Numbers as the exposition formats write them.
//
// AppendShortestDouble writes the shortest text that reads back as the same
// double, laid out as Prometheus users see it: plain when the decimal exponent is
// from -4 to 5 ("100000", "0.0001", "2.5"), scientific otherwise with at least two
// exponent digits ("1.234567e+06", "1e-05", "1.8446744073709552e+19"); "NaN",
// "+Inf", "-Inf". FormatSampleValue writes the same text, but -0 as "0" (the form
// of sample values), into a buffer of at least kMaxNumberText bytes, and returns
// its length; the bytes after the text, up to kMaxNumberText, may be
// overwritten. Pure functions, thread-safe.
#ifndef CORVANE_PROM_NUMBER_FORMAT_H_
#define CORVANE_PROM_NUMBER_FORMAT_H_

#include <cstddef>
#include <string>

namespace corvane::prom {

// Longer than any text below: "-1.7976931348623157e+308" is 24 bytes.
inline constexpr size_t kMaxNumberText = 32;

size_t FormatSampleValue(char* buf, double v);
void AppendShortestDouble(std::string* out, double v);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_NUMBER_FORMAT_H_
