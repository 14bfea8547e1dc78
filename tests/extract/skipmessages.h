// The texts of the "Morvatil Update" box in which an extraction names the
// items it skipped.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// One item skipped, named as the box names it.
inline std::string SkipText(const std::string& what) { return "Can't extract " + what + "!\n\nSkipping."; }

// A name as the box lists it among others: cut after 100 characters, which a
// full destination path in a deep directory passes. For names of single-unit
// characters (the box cuts UTF-16 units, never half a character).
inline std::string ListedName(const std::string& name) {
    return name.size() > 100 ? name.substr(0, 100) + "..." : name;
}

// `count` items skipped, the first of them named `first` (five names at most
// are shown).
inline std::string SkipListText(size_t count, const std::vector<std::string>& first) {
    std::string text = "Can't extract " + std::to_string(count) + " items!\n\n";
    for (size_t i = 0; i < first.size() && i < 5; ++i) text += ListedName(first[i]) + "\n";
    if (count > 5) text += "and " + std::to_string(count - 5) + " more\n";
    return text + "\nSkipping.";
}
