/*
 * Reads the [KEYS] group of an INI file into a Keys value that starts out with the built-in
 * defaults. loadKeys goes through the file line by line, cuts an entry at its first '=' and picks
 * a parser by the entry's name. Both value parsers rest on parseHex for the digits. They report a
 * bad value by returning false, and loadKeys turns that into an exception, since it knows the path
 * and the line number.
 */
#include "sim/keys.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace camsim {

namespace {

// '\r' counts as blank, so a file with CR LF line ends reads like one with LF.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The digit limit rules out overflow: 8 digits fill the 32 bits exactly. After a bad digit value
// holds a partial number, so look at the result first.
bool parseHex(const std::string &text, std::size_t maxDigits, std::uint32_t &value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        value = value * 16 + std::uint32_t(digit);
    }
    return true;
}

template <std::size_t N>
bool parseByteList(const std::string &text, std::array<std::uint8_t, N> &out)
{
    std::istringstream words(text);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;)
        tokens.push_back(word);
    // "5A 3C" for three bytes fails here, before out is touched.
    if (tokens.size() != N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        std::uint32_t value;
        if (!parseHex(tokens[i], 2, value))
            return false;
        out[i] = std::uint8_t(value);
    }
    return true;
}

bool parsePassword(std::string text, std::uint32_t &out)
{
    // A bare "0x" keeps its prefix and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    return parseHex(text, 8, out);
}

} // namespace

Keys loadKeys(const std::string &path)
{
    std::ifstream file(path);
    if (!file)
        throw KeysError("cannot read keys file " + path);

    Keys keys;
    bool inKeys = false;
    std::string raw;
    for (int lineNo = 1; std::getline(file, raw); ++lineNo) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            // Exact match, case included; another group's header switches reading off again.
            inKeys = line == "[KEYS]";
            continue;
        }
        if (!inKeys)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        // The size test keeps a lone quote from counting as both opening and closing.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = trimmed(value.substr(1, value.size() - 2));

        // Stays true for an unknown name, which is thus ignored. A repeated entry overwrites the
        // earlier one.
        bool ok = true;
        std::string expected;
        if (name == "DOWNLOAD_MODE_KEY") {
            ok = parseByteList(value, keys.downloadMode);
            expected = "3 hex bytes separated by blanks";
        } else if (name == "ISP_COMMAND_KEY") {
            ok = parseByteList(value, keys.ispCommand);
            expected = "4 hex bytes separated by blanks";
        } else if (name == "CM_BOOT_PASSWORD") {
            ok = parsePassword(value, keys.cmBootPassword);
            expected = "one 32-bit hex number";
        }
        if (!ok)
            throw KeysError(path + ":" + std::to_string(lineNo) + ": malformed " + name +
                            " (expected " + expected + ")");
    }
    return keys;
}

} // namespace camsim
