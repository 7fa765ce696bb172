#include "http/parse.h"

#include <cstdlib>

namespace zel_ru2d {

Parse::Parse(const std::string& text) : m_text(text), m_cursor(0) {}

Parse::Parse(const std::string& text, const std::string& splitChars)
    : m_text(text), m_splitChars(splitChars), m_cursor(0) {}

bool Parse::issplit(char c) const {
    return c != '\0' && m_splitChars.find(c) != std::string::npos;
}

bool Parse::isBlank(char c) const {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Parse::getword() {
    const size_t size = m_text.size();
    size_t start = m_cursor;
    // A NUL stops the skipping and ends the word: it is a delimiter.
    while (start < size && (isBlank(m_text[start]) || issplit(m_text[start])))
        ++start;
    if (start >= size) {
        m_cursor = static_cast<uint32_t>(size + 1);
        m_lastWord.clear();
        return m_lastWord;
    }
    size_t end = start;
    while (end < size && m_text[end] != '\0' && !isBlank(m_text[end]) && !issplit(m_text[end]))
        ++end;
    m_lastWord = m_text.substr(start, end - start);
    m_cursor = static_cast<uint32_t>(end + 1);
    return m_lastWord;
}

void Parse::getword(std::string& out) {
    out = getword();
}

std::string Parse::getrest() {
    const size_t size = m_text.size();
    if (m_cursor >= size)
        return std::string();
    size_t start = m_cursor;
    while (start < size &&
           (m_text[start] == ' ' || m_text[start] == '\t' || issplit(m_text[start])))
        ++start;
    return m_text.substr(start);
}

long Parse::getvalue() {
    return std::atol(getword().c_str());
}

}  // namespace zel_ru2d
