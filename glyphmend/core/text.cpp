#include "text.h"

namespace glyphmend::text {

std::vector<Span> split_spaces(View text) {
  std::vector<Span> out;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U' ') {
      out.push_back({begin, i});
      begin = i + 1;
    }
  }
  out.push_back({begin, text.size()});
  return out;
}

Text replace_first(View token, View old, View repl) {
  const size_t at = token.find(old);
  if (at == View::npos) return Text(token);
  Text out;
  out.reserve(token.size() - old.size() + repl.size());
  out.append(token.substr(0, at));
  out.append(repl);
  out.append(token.substr(at + old.size()));
  return out;
}

Text join_tokens(View text, const std::vector<Span> &tokens, const Repairs &repairs) {
  size_t size = text.size();
  for (const auto &[i, t] : repairs) size = size - tokens[i].size() + t.size();
  Text out;
  out.reserve(size);
  size_t pos = 0;
  for (const auto &[i, t] : repairs) {
    out.append(text.substr(pos, tokens[i].begin - pos));
    out.append(t);
    pos = tokens[i].end;
  }
  out.append(text.substr(pos));
  return out;
}

bool ascii_lower(Text &w) {
  for (char32_t &c : w) {
    if (c >= 0x80) return false;
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  }
  return true;
}

}  // namespace glyphmend::text
