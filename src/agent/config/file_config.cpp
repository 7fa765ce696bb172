#include "agent/config/file_config.h"

#include <fstream>

namespace pello {
namespace base {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '=';
}

// Trims, drops a comment line, and turns each "\n" escape into a newline.
std::string processLine(const std::string& raw) {
    size_t begin = 0;
    while (begin < raw.size() && isBlank(raw[begin])) {
        ++begin;
    }
    size_t end = raw.size();
    while (end > begin && (isBlank(raw[end - 1]) || raw[end - 1] == '\r' || raw[end - 1] == '\n')) {
        --end;
    }
    if (begin == end || raw[begin] == '#') {
        return std::string();
    }
    std::string line;
    line.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (raw[i] == '\\' && i + 1 < end && raw[i + 1] == 'n') {
            line.push_back('\n');
            ++i;
        } else {
            line.push_back(raw[i]);
        }
    }
    return line;
}

std::string joinPath(const std::vector<std::string>& stack, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) {
            path.push_back('\\');
        }
        path += stack[i];
    }
    return path;
}

// The path of the innermost open section. Every caller has checked that a
// section is open; the throw keeps a future caller from filing entries under
// the top level by mistake.
std::string currentPath(const std::vector<std::string>& stack) {
    if (stack.empty()) {
        throw conf_load_error("CFileConfig::Load:must not into here");
    }
    return joinPath(stack, stack.size());
}

}  // namespace

void CFileConfig::Init(const std::string& filename) {
    m_strFileName = filename;
    Load();
}

int CFileConfig::entry_type(const std::string& line) {
    if (line.empty()) {
        return kEmpty;
    }
    if (line[0] == '<') {
        // A line of one "<" ends in "<", so a tag is at least two long and a
        // closing one (second character "/", last ">") at least three.
        if (line.back() != '>') {
            return kInvalid;
        }
        return line[1] == '/' ? kCloseTag : kOpenTag;
    }
    for (char c : line) {
        if (isSeparator(c)) {
            return kPair;
        }
    }
    return kBareWord;
}

std::string CFileConfig::stop_path(const std::string& line) {
    return line.substr(2, line.size() - 3);
}

void CFileConfig::Load() {
    if (m_strFileName.empty()) {
        throw conf_load_error("CFileConfig::Load: filename is null");
    }
    std::ifstream in(m_strFileName.c_str());
    // A directory opens like a file and fails on the first read: probe with
    // one character so that it is refused like a missing file, before the
    // previous content is dropped.
    if (!in.is_open() || (in.peek() == std::ifstream::traits_type::eof() && in.bad())) {
        throw conf_load_error("CFileConfig::Load: can not open " + m_strFileName);
    }
    m_mapPairs.clear();
    m_mapSubPath.clear();
    m_mapDomains.clear();

    std::vector<std::string> stack;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = processLine(raw);
        switch (entry_type(line)) {
            case kEmpty:
                break;
            case kOpenTag: {
                std::string name = line.substr(1, line.size() - 2);
                m_mapSubPath[joinPath(stack, stack.size())].push_back(name);
                stack.push_back(name);
                break;
            }
            case kCloseTag: {
                const std::string name = stop_path(line);
                if (stack.empty() || stack.back() != name) {
                    throw conf_load_error("CFileConfig::Load: path not match: " + name);
                }
                stack.pop_back();
                break;
            }
            case kInvalid:
                throw conf_load_error("CFileConfig::Load: invalid:" + line);
            case kPair: {
                if (stack.empty()) {
                    throw conf_load_error("CFileConfig::Load: path is null");
                }
                size_t keyEnd = 0;
                while (keyEnd < line.size() && !isSeparator(line[keyEnd])) {
                    ++keyEnd;
                }
                if (keyEnd == 0) {
                    throw conf_load_error("CFileConfig::Load:can not find name: " + line);
                }
                size_t valueBegin = keyEnd;
                while (valueBegin < line.size() && isSeparator(line[valueBegin])) {
                    ++valueBegin;
                }
                const std::string path = currentPath(stack);
                m_mapPairs[path][line.substr(0, keyEnd)] = line.substr(valueBegin);
                m_mapDomains[path].push_back(line);
                break;
            }
            default:  // kBareWord
                if (stack.empty()) {
                    throw conf_load_error("CFileConfig::Load: path is null");
                }
                m_mapDomains[currentPath(stack)].push_back(line);
                break;
        }
    }
    // getline ends on end of file or on a read error; a file that fails part
    // way through must not pass as a shorter, well-formed one.
    if (in.bad()) {
        throw conf_load_error("CFileConfig::Load: can not open " + m_strFileName);
    }
    if (!stack.empty()) {
        throw conf_load_error("CFileConfig::Load: path havenot over");
    }
}

const std::string& CFileConfig::operator[](const std::string& path) const {
    if (path.empty()) {
        throw conf_not_find("CFileConfig::[] is not find");
    }
    const size_t slash = path.rfind('\\');
    if (path.size() < 2 || slash == std::string::npos || slash == 0 || slash == path.size() - 1) {
        throw conf_not_find("CFileConfig::[] path is null:" + path);
    }
    const auto section = m_mapPairs.find(path.substr(0, slash));
    if (section != m_mapPairs.end()) {
        const auto value = section->second.find(path.substr(slash + 1));
        if (value != section->second.end()) {
            return value->second;
        }
    }
    throw conf_not_find("CFileConfig::[" + path + "] is not find");
}

const CConfig::PairMap& CFileConfig::GetPairs(const std::string& section) const {
    const auto it = m_mapPairs.find(section);
    return it == m_mapPairs.end() ? m_emptyPairs : it->second;
}

const CConfig::StringList& CFileConfig::GetDomains(const std::string& section) const {
    const auto it = m_mapDomains.find(section);
    return it == m_mapDomains.end() ? m_emptyList : it->second;
}

const CConfig::StringList& CFileConfig::GetSubPath(const std::string& section) const {
    const auto it = m_mapSubPath.find(section);
    return it == m_mapSubPath.end() ? m_emptyList : it->second;
}

void CFileConfig::GetConfigMap(std::map<std::string, std::string>* out) const {
    if (out == nullptr) {
        return;
    }
    for (const auto& section : m_mapPairs) {
        for (const auto& pair : section.second) {
            (*out)[section.first + "\\" + pair.first] = pair.second;
        }
    }
}

}  // namespace base
}  // namespace pello
