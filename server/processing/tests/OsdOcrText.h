#pragma once
// How the on-screen display's tests judge what tesseract read: brackets count as blanks (OCR
// reads them as "|", "[" or "l" by the font's mood), runs of blanks as one, and a token is read
// when the text holds it or one of its words is within edit distance 2 of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

inline std::string NormaliseOcr(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        const bool blank = c == '[' || c == ']' || c == '|' || std::isspace(static_cast<unsigned char>(c));
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    return out;
}

inline size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
    {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

inline ::testing::AssertionResult OcrReads(const std::string& ocr, const std::string& token)
{
    const std::string text = NormaliseOcr(ocr);
    if (text.find(token) != std::string::npos)
        return ::testing::AssertionSuccess();
    std::istringstream words(text);
    for (std::string word; words >> word;)
    {
        if (EditDistance(word, token) <= 2)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << token << "\" not in \"" << text << "\"";
}
