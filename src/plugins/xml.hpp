#pragma once
// The XML reading and writing of the plugin module, on pugixml.
//
// Reading is strict where outside documents could do harm or be misread: the bytes must be
// UTF-8 holding only characters XML allows, a declared encoding must be UTF-8, a document type
// declaration is refused (neither AniDB's replies nor NFO files carry one, and it is where
// external entities and entity expansion bombs come from), and the only references expanded
// are the five predefined entities and numeric character references: an unknown reference
// such as "&lol;" is a syntax failure.
//
// Writing escapes "&", "<", ">", the double quote and the apostrophe, writes tab, line feed
// and carriage return as numeric character references (so a text of several lines stays on
// one line), and puts U+FFFD in place of bytes that are not UTF-8 and of characters XML does
// not allow.

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace telvaro::plugins::xml {

// A parsed document and the buffer its nodes point into.
struct Document {
  pugi::xml_document doc;
  // The first element at the top level; empty when there is none (a failure of parse()).
  pugi::xml_node root() const { return doc.document_element(); }
};

// What a document may hold: elements nested at most this deep, at most this many elements and
// attributes. The AniDB record of a series of a thousand episodes (and the NFO file holding it)
// has some 15,000 elements and 10,000 attributes, nested six deep; the caps keep a hostile
// document from exhausting the stack or the memory before its meaning is looked at.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxElements = 50'000;
inline constexpr std::size_t kMaxAttributes = 50'000;

// Parses `bytes`; a failure reads "XML syntax error on line N: <reason>", or for a document
// beyond the caps above "XML document too large on line N: more than 50000 elements" or "XML
// document nested too deeply on line N: more than 256 levels" (of the kind too_large).
core::Result<void> parse(Document& out, std::string_view bytes);

// The local part of a name: "xml:lang" → "lang".
std::string_view local_name(const char* name);

// The first child element / attribute whose local name is `name`; empty when none.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name);

// The last child element whose local name is `name` (a repeated element replaces the one
// before it); empty when none.
pugi::xml_node last_child(const pugi::xml_node& node, std::string_view name);

// The element's own character data (text and CDATA sections, without that of child
// elements), concatenated.
std::string text(const pugi::xml_node& node);

// Appends `text` escaped for element content and attribute values.
void append_escaped(std::string& out, std::string_view text);

// An element to write: attributes in order, then either its text or its child elements.
struct Element {
  explicit Element(std::string element_name, std::string element_text = {})
      : name(std::move(element_name)), text(std::move(element_text)) {}

  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<Element> children;

  Element& attribute(std::string name, std::string value);
  // A child with only text; returns this element.
  Element& add(std::string name, std::string text);
  // A new child, returned.
  Element& add(std::string name);
};

// Writes `element` indented by two blanks per level of `depth`: the opening tag, then the text
// on the same line, or every child on a line of its own and the closing tag on a line of its
// own; an element with neither is an opening and a closing tag. No line feed at the end.
void write(std::string& out, const Element& element, int depth);

}  // namespace telvaro::plugins::xml
