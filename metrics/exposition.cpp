// The text formats' lines: metadata, samples with escaped label values, numbers.
#include "metrics/exposition.h"

#include <charconv>
#include <cstring>

namespace metrics {
namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  // The size test must come first: with a tail longer than s the unsigned subtraction wraps round,
  // and substr throws when its start lies past the end.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Backslash and line feed escaped, and the double quote where the format asks for it.
void appendEscaped(std::string* out, std::string_view s, bool quote) {
  // Going byte by byte is enough for UTF-8, since no byte of a multi-byte character equals an
  // ASCII one.
  for (char c : s) {
    if (c == '\\')
      *out += "\\\\";
    else if (c == '\n')
      *out += "\\n";
    else if (c == '"' && quote)
      *out += "\\\"";
    else
      *out += c;
  }
}

void appendNumber(std::string* out, double v) {
  char buf[32];
  // to_chars gives the shortest text that reads back as the same double, whatever the locale: 1.5
  // becomes "1.5" and 10.0 becomes "10". It writes no terminating null, so the length comes from
  // r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The label of the ConstantLabel in force on this thread, written out: name="escaped value".
thread_local std::string tConstant;

}  // namespace

ConstantLabel::ConstantLabel(std::string_view name, std::string_view value) {
  // assign replaces what was there, so a second label on the same thread would overwrite the
  // first, not join it.
  tConstant.assign(name).append("=\"");
  appendEscaped(&tConstant, value, true);
  tConstant += '"';
}

// Empty is the state sample() takes as no constant label; an earlier value is not restored.
ConstantLabel::~ConstantLabel() { tConstant.clear(); }

Format formatFor(const char* accept) {
  // A match anywhere in the header is enough; q weights are not compared. A null header gets the
  // text format.
  return accept != nullptr && std::strstr(accept, "application/openmetrics-text") != nullptr
             ? Format::kOpenMetrics
             : Format::kText;
}

// Both strings are kept as views, so they must outlive the Family.
Family::Family(const char* name, const char* help, MetricType type)
    : name_(name), help_(help), type_(type) {}

void Family::add(const Labels& labels, double value) { sample("", labels, value); }

void Family::addSummary(const Labels& labels, uint64_t count, double sum) {
  sample("_count", labels, static_cast<double>(count));
  sample("_sum", labels, sum);
}

void Family::addHistogram(const Labels& labels, const double* bounds, const uint64_t* cumulative,
                          size_t n, uint64_t count, double sum) {
  std::string le;
  for (size_t i = 0; i < n; ++i) {
    le.clear();
    appendNumber(&le, bounds[i]);
    // The label only views le, which the next round clears; that works because sample() copies the
    // text into samples_ at once.
    sample("_bucket", labels.with("le", le), static_cast<double>(cumulative[i]));
  }
  sample("_bucket", labels.with("le", "+Inf"), static_cast<double>(count));
  sample("_count", labels, static_cast<double>(count));
  sample("_sum", labels, sum);
}

void Family::sample(std::string_view suffix, const Labels& labels, double value) {
  std::string& s = samples_;
  s.append(name_).append(suffix);
  // The constant label is read here, when the sample is added, and not in appendTo(), so it must
  // be in force during the add calls.
  if (labels.n > 0 || !tConstant.empty()) {
    s += '{';
    s += tConstant;
    for (int i = 0; i < labels.n; ++i) {
      // tConstant carries no comma of its own, so one goes before the first label too when it is
      // set.
      if (i > 0 || !tConstant.empty()) s += ',';
      s.append(labels.label[i].name).append("=\"");
      appendEscaped(&s, labels.label[i].value, true);
      s += '"';
    }
    s += '}';
  }
  s += ' ';
  appendNumber(&s, value);
  s += '\n';
}

void Family::appendTo(Format format, std::string* out) const {
  const char* type = type_ == MetricType::kCounter     ? "counter"
                     : type_ == MetricType::kGauge     ? "gauge"
                     : type_ == MetricType::kHistogram ? "histogram"
                                                       : "summary";
  std::string_view family = name_;
  bool om = format == Format::kOpenMetrics;
  // Only the family name is cut; samples_ keeps _total. Cutting before the unit check lets
  // x_seconds_total become x_seconds and so get its UNIT line.
  if (om && type_ == MetricType::kCounter && endsWith(family, "_total")) family.remove_suffix(6);
  if (om) {
    // OpenMetrics: TYPE first, UNIT when the name carries one.
    out->append("# TYPE ").append(family).append(" ").append(type).append("\n");
    for (std::string_view unit : {"seconds", "bytes"}) {
      if (endsWith(family, std::string("_").append(unit)))
        out->append("# UNIT ").append(family).append(" ").append(unit).append("\n");
    }
  }
  out->append("# HELP ").append(family).append(" ");
  // Double quotes in the help are escaped for OpenMetrics only.
  appendEscaped(out, help_, om);
  out->append("\n");
  if (!om) out->append("# TYPE ").append(family).append(" ").append(type).append("\n");
  out->append(samples_);
}

void finish(Format format, std::string* out) {
  if (format == Format::kOpenMetrics) out->append("# EOF\n");
}

}  // namespace metrics
