// A small JSON writer for the viewer's state record: commas and string
// escapes are its whole job.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace vexil_cli::view {

// Two flags place the commas without a stack of open containers, so the caller must balance begin
// and end calls and give each object value a key.
class Json {
 public:
  Json &begin_object() { return open('{'); }
  Json &end_object() { return close('}'); }
  Json &begin_array() { return open('['); }
  Json &end_array() { return close(']'); }
  Json &key(const std::string &k) {
    str(k);
    out_ += ':';
    // Set only after str() has run, since its item() call would clear the flag; the value that
    // follows then gets no comma.
    after_key_ = true;
    return *this;
  }
  Json &str(const std::string &s) {
    item();
    out_ += '"';
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7F) {
        // Camera texts are ASCII; anything else is shown as a code.
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out_ += esc;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
    return *this;
  }
  Json &num(double v) {
    item();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
      out_ += "null";
      return *this;
    }
    char buf[32];
    // Keeps ten significant digits, so 0.5 stays 0.5 but 12345678901 becomes 1.23456789e+10.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    out_ += buf;
    return *this;
  }
  Json &boolean(bool b) {
    item();
    out_ += b ? "true" : "false";
    return *this;
  }
  const std::string &text() const { return out_; }

 private:
  Json &open(char c) {
    item();
    out_ += c;
    first_ = true;
    return *this;
  }
  Json &close(char c) {
    out_ += c;
    // The closed container, even an empty one, now counts as an item, so its next sibling gets a
    // comma.
    first_ = false;
    return *this;
  }
  void item() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_ && !out_.empty()) {
      out_ += ',';
    }
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace vexil_cli::view
