#pragma once
// Secrets of the application (the logged-in user's record with its access token, the tokens of pending
// reports), one item per account name.
//
// Items live in the desktop's Secret Service (the login keyring) through libsecret. Where no keyring
// runs or it refuses the item, the secret goes to a private file instead: $XDG_CONFIG_HOME/Qola/
// credentials/<account>, mode 0600 in a 0700 folder, replaced atomically. Such a file is the newest
// value: reads prefer it and move it into the keyring once the keyring takes it. A keyring call that
// has no answer within 20 s (an unlock prompt nobody answers) is cancelled and counts as no keyring.
// Secrets never reach the log. Any thread; calls run one at a time.
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT SecureStore {
public:
    // Stores the secret; true when the keyring or the private file holds it.
    static bool save(const std::string& account, const std::string& secret);
    // The stored secret; absent when neither place holds one.
    static std::optional<std::string> load(const std::string& account);
    // Removes the secret from both places; true when neither holds it afterwards.
    static bool remove(const std::string& account);
    // The private file of the account (account names are restricted to letters, digits, ".", "_", "-";
    // other characters are written as "%XX").
    static std::string fallbackPath(const std::string& account);
};
