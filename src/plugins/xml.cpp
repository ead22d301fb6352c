/*
 * Turns UTF-8 bytes into a pugixml tree that callers search by local name, and writes small
 * element trees back as indented text. Reading runs in stages, each relying on the one before:
 * characters, then the shape and size of the markup, then pugixml itself, then the top-level
 * nodes, and last the references in text and attributes. The lookup functions and text() read the
 * finished tree, so they belong after a successful parse(). Writing shares only the character rule
 * with reading: an Element tree is built by chained calls, and write() recurses over it, escaping
 * values as it goes.
 */
#include "plugins/xml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "core/text.hpp"

namespace telvaro::plugins::xml {
namespace {

// The ranges leave out surrogates, U+FFFE, U+FFFF and the control characters below U+0020 except
// tab, line feed and carriage return. Raw input, numeric references and written text are all held
// to this one rule.
bool allowed(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::size_t line_at(std::string_view bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') ++line;
  }
  return line;
}

core::Error syntax(std::string_view bytes, std::size_t offset, std::string_view reason) {
  return core::Error(fmt::format("XML syntax error on line {}: {}", line_at(bytes, offset), reason),
                     core::ErrorKind::invalid);
}

// Every byte UTF-8, every character one XML allows.
core::Result<void> check_characters(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto rune = core::decode_rune(bytes.substr(at));
    // The size tells a decoding failure from a real U+FFFD in the input, which takes three bytes
    // in UTF-8 and is allowed.
    if (rune.code == core::kReplacementChar && rune.size == 1) {
      return core::fail(syntax(bytes, at, "invalid UTF-8"));
    }
    if (!allowed(rune.code)) {
      return core::fail(
          syntax(bytes, at, fmt::format("illegal character code U+{:04X}", +rune.code)));
    }
    at += rune.size;
  }
  return {};
}

// `raw` with the predefined entities and character references replaced; anything else after
// "&" is a failure.
core::Result<std::string> unescape(std::string_view raw, std::string_view bytes,
                                   std::size_t offset) {
  // Replacements go to a separate string that is never scanned again, so each reference is
  // expanded exactly once: "&amp;lt;" yields the text "&lt;", not "<".
  std::string out;
  out.reserve(raw.size());
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(at));
      break;
    }
    out.append(raw.substr(at, amp - at));
    const std::size_t semi = raw.find(';', amp);
    const std::string_view name =
        semi == std::string_view::npos ? raw.substr(amp + 1) : raw.substr(amp + 1, semi - amp - 1);
    // Without a semicolon the name is all the rest of the text, so the message shows at most 64
    // bytes of it. The line reported is that of `offset`, where the node starts, not that of the
    // reference itself.
    auto bad = [&] {
      return core::fail(
          syntax(bytes, offset, fmt::format("invalid character entity &{};", name.substr(0, 64))));
    };
    if (semi == std::string_view::npos) return bad();
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (name.size() >= 2 && name[0] == '#') {
      // Both "&#x41;" and "&#65;" give code 65, "A". Only a lower-case "x" selects base 16; with
      // "X" the digits are read as decimal and fail.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // All digits must be consumed, so "&#65z;" fails, and a number too large for 32 bits fails
      // through `ec`. The last test keeps a reference from bringing in a character that
      // check_characters() would refuse in raw form, such as "&#0;".
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
          !allowed(code)) {
        return bad();
      }
      core::append_rune(out, code);
    } else {
      return bad();
    }
    at = semi + 1;
  }
  return out;
}

// Checks the shape of the markup before a node is built: elements nested at most kMaxDepth
// deep, at most kMaxElements elements and kMaxAttributes attributes. It reads only what a
// well-formed document can hold (comments, CDATA sections and processing instructions are
// skipped whole); what is not well formed is left to the parser, which refuses it.
core::Result<void> check_shape(std::string_view bytes) {
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t attributes = 0;
  std::size_t at = 0;
  // An unclosed construct yields the end of the input, which ends the scan without a failure here.
  auto skip_past = [&](std::size_t from, std::string_view end) {
    const std::size_t found = bytes.find(end, from);
    return found == std::string_view::npos ? bytes.size() : found + end.size();
  };
  while (at < bytes.size()) {
    const std::size_t open = bytes.find('<', at);
    if (open == std::string_view::npos) break;
    const std::string_view rest = bytes.substr(open);
    // The longer openings must be tested before the plain "<!", which both begin with. Otherwise a
    // comment or CDATA section would end at its first ">", and any "<" after that inside it would
    // be counted as an element.
    if (rest.starts_with("<!--")) {
      at = skip_past(open + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at = skip_past(open + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      at = skip_past(open + 2, "?>");
    } else if (rest.starts_with("<!")) {
      at = skip_past(open + 2, ">");
    } else if (rest.starts_with("</")) {
      // A stray end tag must not take the unsigned depth below zero, where it would wrap around.
      if (depth > 0) --depth;
      at = skip_past(open + 2, ">");
    } else {
      if (++elements > kMaxElements) {
        return core::fail(
            core::Error(fmt::format("XML document too large on line {}: more than {} elements",
                                    line_at(bytes, open), kMaxElements),
                        core::ErrorKind::too_large));
      }
      // To the end of the start tag; "=" outside a quoted value starts an attribute's value.
      std::size_t end = open + 1;
      // Inside quotes only the matching quote has a meaning, so <a b="x>y=z"> is one tag with one
      // attribute.
      char quote = 0;
      for (; end < bytes.size(); ++end) {
        const char c = bytes[end];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          // The count runs over the whole document and is not reset per element.
          if (++attributes > kMaxAttributes) {
            return core::fail(core::Error(
                fmt::format("XML document too large on line {}: more than {} attributes",
                            line_at(bytes, end), kMaxAttributes),
                core::ErrorKind::too_large));
          }
        } else if (c == '>') {
          break;
        }
      }
      // Only a start tag that is closed and not self-closing opens a level: <a><b/></a> goes to
      // depth 1, stays there for "b" and returns to 0, with two elements counted. `end` is at
      // least open + 1, so the byte before it exists.
      if (end < bytes.size() && bytes[end - 1] != '/' && ++depth > kMaxDepth) {
        return core::fail(core::Error(
            fmt::format("XML document nested too deeply on line {}: more than {} levels",
                        line_at(bytes, open), kMaxDepth),
            core::ErrorKind::too_large));
      }
      at = end + 1;
    }
  }
  return {};
}

// Replaces the escaped text of every text node and attribute below `top` by its meaning. The
// tree is walked along its links, without recursion.
core::Result<void> expand(pugi::xml_node top, std::string_view bytes) {
  // `top` itself is not visited. Text nodes and attributes are expanded in place, while CDATA
  // nodes match neither branch, so an "&" in them stays literal.
  pugi::xml_node n = top.first_child();
  while (n) {
    // pugixml gives a negative offset when it has none; that is reported as the start of the
    // document. Attributes use the offset of their element.
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(n.offset_debug(), 0));
    if (n.type() == pugi::node_pcdata) {
      const std::string_view raw = n.value();
      if (raw.find('&') != std::string_view::npos) {
        n.set_value(TELVARO_TRY(unescape(raw, bytes, offset)).c_str());
      }
    } else if (n.type() == pugi::node_element) {
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view raw = a.value();
        if (raw.find('&') != std::string_view::npos) {
          a.set_value(TELVARO_TRY(unescape(raw, bytes, offset)).c_str());
        }
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    // The next sibling, else that of the nearest ancestor below `top` that has one.
    while (n && n != top && !n.next_sibling()) n = n.parent();
    if (!n || n == top) break;
    n = n.next_sibling();
  }
  return {};
}

}  // namespace

// Use `out` only after success: a failure in the later steps leaves a loaded tree behind, possibly
// with references not yet expanded.
core::Result<void> parse(Document& out, std::string_view bytes) {
  TELVARO_TRY(check_characters(bytes));
  TELVARO_TRY(check_shape(bytes));
  // Character data is kept as written (white space included, references not expanded: that is
  // done above, with nothing but the predefined entities); line ends become line feeds.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata |
                                pugi::parse_declaration | pugi::parse_doctype;
  // Declaration and doctype nodes are requested because pugixml drops them silently by default,
  // and the loop below could then neither check the encoding nor refuse a doctype.
  const pugi::xml_parse_result parsed =
      out.doc.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    std::string reason = parsed.description();
    // The description becomes the tail of a longer message, hence the small first letter.
    if (!reason.empty()) reason[0] = core::ascii_lower(reason[0]);
    return core::fail(syntax(bytes, static_cast<std::size_t>(parsed.offset), reason));
  }
  for (pugi::xml_node n = out.doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      return core::fail(
          syntax(bytes, static_cast<std::size_t>(std::max<std::ptrdiff_t>(n.offset_debug(), 0)),
                 "a document type declaration is not allowed"));
    }
    if (n.type() != pugi::node_declaration) continue;
    // A missing declaration or encoding reads as an empty string and passes; the comparison
    // ignores case, so "UTF-8" passes too.
    const std::string encoding = core::ascii_lower(n.attribute("encoding").value());
    if (!encoding.empty() && encoding != "utf-8") {
      return core::fail(
          core::Error(fmt::format("xml: encoding \"{}\" declared but only UTF-8 is read",
                                  n.attribute("encoding").value()),
                      core::ErrorKind::invalid));
    }
  }
  if (!out.root()) return core::fail(syntax(bytes, bytes.size(), "no root element"));
  return expand(out.doc, bytes);
}

// The result points into `name` and lives only as long as that does.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Only direct children are searched, and prefixes are ignored, so "x:title" matches "title". An
// empty node has no children and gives an empty result, so lookups can be chained without a test
// in between.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == name) return a;
  }
  return {};
}

pugi::xml_node last_child(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node found;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) found = c;
  }
  return found;
}

// For a<b>x</b><![CDATA[&c]]> inside the element the result is "a&c": pieces are joined in
// document order, and "x" belongs to the child.
std::string text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto rune = core::decode_rune(text.substr(at));
    at += rune.size;
    switch (rune.code) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // A literal carriage return would come back as a line feed when parsed, and XML readers turn
      // literal tabs and line feeds in attributes into blanks. As references they survive, since
      // parse() expands them after line ends are converted.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        core::append_rune(out, allowed(rune.code) ? rune.code : core::kReplacementChar);
    }
  }
}

Element& Element::attribute(std::string attribute_name, std::string value) {
  attributes.emplace_back(std::move(attribute_name), std::move(value));
  return *this;
}

Element& Element::add(std::string child_name, std::string child_text) {
  children.emplace_back(std::move(child_name), std::move(child_text));
  return *this;
}

// The reference points into the `children` vector, so adding another child to the same parent may
// invalidate it. Finish one child before adding the next.
Element& Element::add(std::string child_name) {
  children.emplace_back(std::move(child_name));
  return children.back();
}

// Names are written as given; only values and text are escaped, so names must already be valid
// XML. `depth` must not be negative, as it is converted to an unsigned count of blanks.
void write(std::string& out, const Element& element, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  }
  out += '>';
  // Children take precedence: the text of an element that has both is not written.
  if (element.children.empty()) {
    append_escaped(out, element.text);
  } else {
    for (const auto& c : element.children) {
      out += '\n';
      write(out, c, depth + 1);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  out += "</";
  out += element.name;
  out += '>';
}

}  // namespace telvaro::plugins::xml
