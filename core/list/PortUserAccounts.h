#pragma once

#include "core/list/PortSettings.h"
#include "store/PortUsers.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A port's named users as both programs change them: each change is checked here, in the words both show,
// and stored with the password hashed (Argon2id), never as typed. Names are kept as typed and picked by a
// client's exact bytes.

// RFC 1929 carries a username and a password in at most 255 bytes each: a longer one could never be sent.
inline constexpr std::size_t kMaxCredentialBytes = 255;

// Why a typed username (UTF-8) cannot be used, in one line; empty when it can. Blank, longer than 255 bytes,
// not UTF-8, or holding control characters (C0, DEL, C1) or bidirectional controls (it is shown and listed).
std::string userNameProblem(std::string_view name);
// The same for a password: blank, longer than 255 bytes or not UTF-8.
std::string passwordProblem(std::string_view password);
// The length rule alone, for the port's own credential, whose blank check says more.
std::string credentialLengthProblem(std::string_view text, std::string_view what);

// A port's users in the order they were added; none for a port without users.
std::vector<StoredUser> portUsers(const std::u16string& portText);

// Why the named user cannot be changed (no such port, or no such user on it), in one line; empty when the
// port has that user.
std::string missingUser(const std::u16string& portText, std::string_view name);

// The changes. Each returns why it was refused, in one line, or empty once it is stored; nothing is stored
// when it is refused. A name is found by its exact text.
std::string addPortUser(const std::u16string& portText, std::string_view name, std::string_view password);
std::string changePortUserPassword(const std::u16string& portText, std::string_view name,
                                   std::string_view password);
std::string enablePortUser(const std::u16string& portText, std::string_view name, bool enabled);

// A port with users stays SECURE while it has any, enabled or not; removing the last one of a port without a
// credential of its own would open it to everyone, which is done only when asked for in so many words.
enum class LastUserRemoval { Refused, OpensThePort };
// Why removing the user would open the port, in one line; empty when it would not (another user or the
// port's own credential remains) or when the change is refused for another reason anyway.
std::string removalOpensPort(const std::u16string& portText, std::string_view name);
std::string removePortUser(const std::u16string& portText, std::string_view name,
                           LastUserRemoval lastUser = LastUserRemoval::Refused);
// After a change: why nobody can log in to the port now (a SECURE port whose users are all disabled and
// that has no credential of its own), in one line; empty while someone can, or when the port is open.
std::string nobodyCanLogIn(const std::u16string& portText);

// Stores the port's own username and password anew, both hashed as Argon2id: how a credential kept in an
// older form is brought up to date (an open port becomes SECURE). Refused, in one line, for a port not in
// the list, a name or password that a user's could not be, or the name of one of the port's users.
std::string setPortCredential(const std::u16string& portText, std::string_view name,
                              std::string_view password);

// When the port's own credential is kept in a form older than Argon2id (an MD5 digest, PBKDF2), which a
// guesser holding the file tries far faster: says so and how to store it again, in one line. Empty otherwise.
std::string olderCredentialNote(const std::u16string& portText, const PortSettings& settings);

// "1 user", "3 users (1 disabled)"; empty for none.
std::string usersInWords(const std::vector<StoredUser>& users);
