// Numbers as the exposition formats write them.
//
// AppendShortestDouble writes the shortest text that reads back as the same
// double, laid out as Prometheus users see it: plain when the decimal exponent is
// from -4 to 5 ("100000", "0.0001", "2.5"), scientific otherwise with at least two
// exponent digits ("1.234567e+06", "1e-05", "1.8446744073709552e+19"); "NaN",
// "+Inf", "-Inf". AppendSampleValue does the same but writes -0 as "0", the form
// of sample values. Pure functions, thread-safe.
#ifndef CORVANE_PROM_NUMBER_FORMAT_H_
#define CORVANE_PROM_NUMBER_FORMAT_H_

#include <string>

namespace corvane::prom {

void AppendShortestDouble(std::string* out, double v);
void AppendSampleValue(std::string* out, double v);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_NUMBER_FORMAT_H_
