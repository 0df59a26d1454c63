#pragma once

#include "engine/policy/DestinationRules.h"
#include "store/PortDestinations.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A port's destination rules as both programs read, check and change them. Rules are stored in their
// canonical text ("deny 10.0.0.0/8", "allow .example.org:443"), so what one program wrote the other reads.

// A typed rule in its canonical form; nullopt, with `error` saying what is wrong and what is expected.
std::optional<std::u16string> canonicalDestinationRule(std::string_view typed, std::string& error);

// The rules the engine serves; a stored rule that cannot be read gives nullopt and `error` names it, so the
// port can be refused rather than served with a rule missing.
std::optional<DestinationRules> engineDestinationRules(const std::vector<std::u16string>& stored,
                                                       std::string* error = nullptr);

// A port's rules in order, read through the caller's connection; none for a port without any.
std::vector<std::u16string> portDestinationRules(TSQLiteDatabase& db, const std::u16string& portText);

// The changes, each in one write transaction that first finds the port: a port removed meanwhile gets no
// rules. Each returns why it was refused, in one line, or empty once stored; nothing is stored when it is
// refused. `portText` is the port as listed.
std::string appendDestinationRule(const std::u16string& portText, std::string_view typed);
// `position` counts from 1, as the runner numbers the list.
std::string removeDestinationRule(const std::u16string& portText, std::size_t position);
// Replaces the whole list (empty: the default alone); every rule is checked before any is stored.
std::string replaceDestinationRules(const std::u16string& portText, const std::vector<std::u16string>& rules);

// Deny rules for the private networks: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 and
// fc00::/7.
std::vector<std::u16string> privateNetworkRules();

// The rules in one line for a row's tooltip: "Destinations: deny 10.0.0.0/8, allow *"; past four rules
// the rest are counted ("and 3 more"). Empty for none.
std::string destinationsInWords(const std::vector<std::u16string>& rules);
