#pragma once
// The small tokenizer that cuts status lines, header lines and chunk-size
// lines into words: blanks (and CR, LF) and the given split characters
// separate words, and each word consumes exactly one delimiter after it.
// Any thread; one object per text.

#include <cstdint>
#include <string>

namespace zel_ru2d {

class Parse {
public:
    explicit Parse(const std::string& text);
    Parse(const std::string& text, const std::string& splitChars);

    bool issplit(char c) const;
    // The next word (empty when the text is used up); also kept as the last word.
    std::string getword();
    void getword(std::string& out);
    // The rest of the text after blanks, tabs and split characters (not CR
    // or LF); trailing white space is kept. Empty when the text is used up.
    std::string getrest();
    // The next word as a decimal number (atol: 0 when it is not one).
    long getvalue();

private:
    bool isBlank(char c) const;  // space, tab, CR, LF

    std::string m_text;
    std::string m_splitChars;
    std::string m_lastWord;
    // Position in m_text; may stand one past its end.
    uint32_t m_cursor;
};

}  // namespace zel_ru2d
