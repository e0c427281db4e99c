#include "prom/text_format.h"

#include <cstring>
#include <span>

#include "prom/number_format.h"
#include "prom/value_type.h"

namespace corvane::prom {
namespace {

void AppendEscapedHelp(std::string* out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void AppendEscapedLabelValue(std::string* out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

// Lines go through a buffer on the stack, handed to the body a few hundred
// lines at a time: a line is a handful of short pieces, and appending each to
// the body on its own costs more than copying it.
class LineBuffer {
 public:
  explicit LineBuffer(BodySink& out) : out_(out) {}
  ~LineBuffer() { Flush(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Room for `n` bytes at the end, or null when a line that long does not fit
  // the buffer at all (the caller then writes to the body itself, with Write).
  char* Room(size_t n) {
    if (kSize - used_ < n) {
      Flush();
      if (n > kSize) return nullptr;
    }
    return buffer_ + used_;
  }
  void Commit(char* end) { used_ = static_cast<size_t>(end - buffer_); }
  // Appends text of any length.
  void Write(std::string_view text) {
    if (char* p = Room(text.size())) {
      std::memcpy(p, text.data(), text.size());
      used_ += text.size();
    } else {
      out_.Write(text);
    }
  }
  void Flush() {
    if (used_ != 0) out_.Write(std::string_view(buffer_, used_));
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 16 * 1024;
  BodySink& out_;
  char buffer_[kSize];
  size_t used_ = 0;
};

// An empty value may have no storage at all (a null data pointer).
char* Put(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// " <value>\n" after the labels.
constexpr size_t kValueRoom = 2 + kMaxNumberText;

char* PutValue(char* p, double value) {
  *p++ = ' ';
  p += FormatSampleValue(p, value);
  *p++ = '\n';
  return p;
}

// A whole sample line in a string, label values escaped: the way for lines with
// something to escape, which are rare, and for lines too long for LineBuffer.
void AppendSampleLine(LineBuffer& lines, std::string_view name, const Samples& samples,
                      const ConstMetric& m) {
  const Desc& desc = samples.DescOf(m);
  const std::span<const std::string_view> values = samples.LabelValues(m);
  std::string line(name);
  char sep = '{';
  for (uint32_t i : desc.LabelOrder()) {
    line.push_back(sep);
    sep = ',';
    line.append(desc.VariableLabels()[i]);
    line.append("=\"");
    AppendEscapedLabelValue(&line, values[i]);
    line.push_back('"');
  }
  if (!values.empty()) line.push_back('}');
  char number[kValueRoom];
  line.append(number, static_cast<size_t>(PutValue(number, m.value) - number));
  lines.Write(line);
}

// A sample line whose label values need no escaping.
void PutPlainSample(LineBuffer& lines, std::string_view name, const Samples& samples,
                    const ConstMetric& m) {
  const Desc& desc = samples.DescOf(m);
  const std::span<const std::string_view> values = samples.LabelValues(m);
  const auto& names = desc.VariableLabels();
  size_t need = name.size() + 2 + kValueRoom;
  for (size_t k = 0; k < values.size(); ++k) need += names[k].size() + values[k].size() + 4;
  char* p = lines.Room(need);
  if (p == nullptr) return AppendSampleLine(lines, name, samples, m);
  p = Put(p, name);
  char sep = '{';
  for (uint32_t i : desc.LabelOrder()) {
    *p++ = sep;
    sep = ',';
    p = Put(p, names[i]);
    p = Put(p, "=\"");
    p = Put(p, values[i]);
    *p++ = '"';
  }
  if (!values.empty()) *p++ = '}';
  lines.Commit(PutValue(p, m.value));
}

// Copies a piece known to fit in PieceRoom bytes in one fixed-size copy,
// which the compiler turns into a few moves instead of a call: what lies
// beyond the piece in `from` must be readable, and the room at `to` must be
// free, up to PieceRoom; the extra bytes copied are overwritten after.
template <size_t PieceRoom>
char* PutShort(char* to, const char* from, size_t size) {
  std::memcpy(to, from, PieceRoom);
  return to + size;
}

// A family's common line start ("name{label=\"") with room to be copied whole.
class LinePrefix {
 public:
  static constexpr size_t kRoom = 64;

  void Set(std::string_view text) {
    text_ = text;
    std::memset(bytes_, 0, sizeof bytes_);
    if (text.size() <= kRoom) text.copy(bytes_, text.size());
  }
  std::string_view Text() const { return text_; }
  bool Fits() const { return text_.size() <= kRoom; }
  const char* Bytes() const { return bytes_; }

 private:
  std::string_view text_;
  char bytes_[kRoom];
};

// The common case of one label under the family's own descriptor: the text up
// to the label value is the same for every sample and is written in one piece.
void PutOneLabelSample(LineBuffer& lines, std::string_view name, const LinePrefix& prefix,
                       const Samples& samples, const ConstMetric& m) {
  const std::string_view value = samples.LabelValues(m)[0];
  char* p = lines.Room(LinePrefix::kRoom + value.size() + kLabelValueSlack + 2 + kValueRoom);
  if (p == nullptr) return AppendSampleLine(lines, name, samples, m);
  if (prefix.Fits()) {
    p = PutShort<LinePrefix::kRoom>(p, prefix.Bytes(), prefix.Text().size());
  } else {
    p = Put(p, prefix.Text());
  }
  // A stored label value has kLabelValueSlack readable bytes after it.
  if (!value.empty() && value.size() <= kLabelValueSlack) {
    p = PutShort<kLabelValueSlack>(p, value.data(), value.size());
  } else {
    p = Put(p, value);
  }
  *p++ = '"';
  *p++ = '}';
  lines.Commit(PutValue(p, m.value));
}

// A size hint for the whole body, taken from each family's first sample so that
// the samples themselves are walked only once, by the encoder.
size_t EstimateSize(const Gathered& g) {
  size_t n = 0;
  for (const Family& f : g.families) {
    n += 2 * f.Name().size() + f.Help().size() + 32;
    if (f.samples.empty()) continue;
    size_t sample = f.Name().size() + 24;
    const ConstMetric& first = g.samples[f.samples.front()];
    const std::span<const std::string_view> values = g.samples.LabelValues(first);
    const auto& names = g.samples.DescOf(first).VariableLabels();
    for (size_t k = 0; k < values.size(); ++k) sample += names[k].size() + values[k].size() + 4;
    n += sample * f.samples.size();
  }
  return n;
}

// How many samples ahead the encoder asks for a sample, and for its label
// values (read from the sample, which was asked for earlier).
constexpr size_t kPrefetchSample = 12;
constexpr size_t kPrefetchLabels = 6;

}  // namespace

void EncodeText(const Gathered& g, std::span<const Family> families, BodySink& out) {
  const Samples& samples = g.samples;
  LineBuffer lines(out);
  std::string header;
  std::string prefixText;
  LinePrefix prefix;
  for (const Family& f : families) {
    header.assign("# HELP ").append(f.Name()).append(" ");
    AppendEscapedHelp(&header, f.Help());
    header.append("\n# TYPE ")
        .append(f.Name())
        .append(" ")
        .append(TypeNames(f.type).text)
        .append("\n");
    lines.Write(header);
    prefixText.clear();
    if (f.desc->VariableLabels().size() == 1) {
      prefixText.append(f.Name()).append("{").append(f.desc->VariableLabels()[0]).append("=\"");
    }
    prefix.Set(prefixText);
    const std::vector<uint32_t>& family = f.samples;
    for (size_t k = 0; k < family.size(); ++k) {
      // A family's samples lie far apart in collection order (collectors emit
      // all statistics of one device together), so each read misses the cache
      // twice: on the sample and on its label values. Asking for both some
      // samples ahead overlaps those misses.
      // (Written inline: GCC drops the prefetches of a helper that does nothing
      // else.)
      if (k + kPrefetchSample < family.size()) {
        __builtin_prefetch(&samples[family[k + kPrefetchSample]]);
      }
      if (k + kPrefetchLabels < family.size()) {
        __builtin_prefetch(samples.LabelValues(samples[family[k + kPrefetchLabels]]).data());
      }
      const ConstMetric& m = samples[family[k]];
      if (samples.LabelsNeedEscaping(m.labels)) {
        AppendSampleLine(lines, f.Name(), samples, m);
      } else if (!prefixText.empty() && &samples.DescOf(m) == f.desc) {
        PutOneLabelSample(lines, f.Name(), prefix, samples, m);
      } else {
        PutPlainSample(lines, f.Name(), samples, m);
      }
    }
  }
}

void EncodeText(const Gathered& g, BodySink& out) { EncodeText(g, g.families, out); }

void EncodeText(const Gathered& g, std::string* out) {
  out->reserve(out->size() + EstimateSize(g));
  StringSink sink(out);
  EncodeText(g, sink);
}

}  // namespace corvane::prom
