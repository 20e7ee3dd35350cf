#pragma once
// Secrets of the application (the logged-in user's record with its access token, the tokens of pending
// reports), one item per account name.
//
// Items live in the desktop's Secret Service (the keyring's default collection) through libsecret,
// but only when that collection exists and is already unlocked: the store asks the service, and never
// creates or unlocks a collection, so no password prompt ever comes from here. Otherwise (no session
// bus, no Secret Service, no default collection, a locked one, a keyring that refuses the item) the
// secret goes to a private file instead: $XDG_CONFIG_HOME/Qola/credentials/<account>, mode 0600 in a
// 0700 folder, replaced atomically. The choice is made once per process, on first use or after
// prepare(), and logged once; a collection found locked later turns the rest of the run to files.
// A file is the newest value: reads prefer it and move it into the keyring while the keyring is used.
//
// Every Secret Service call and file access runs on the store's own thread, never on the caller's; a
// call without an answer within 20 s is cancelled. What the process has read or written is
// remembered, so repeated reads (the main thread asks for the user's token often) do not go to the
// service again. On the main thread, save and remove take effect for every later read at once and are
// carried out in the background (they answer true; a failure is logged); flush() waits for them. The
// main thread never waits longer than MAIN_THREAD_WAIT for a read.
// Secrets never reach the log. Any thread; calls run one at a time.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT SecureStore {
public:
    // The longest the main thread waits for the store's answer to a read (it does not wait at all
    // while earlier reads are unanswered).
    static constexpr std::chrono::milliseconds MAIN_THREAD_WAIT{50};

    // Starts choosing between the keyring and the files in the background (the application calls it
    // at start-up, so that the first read on the main thread finds the choice made). Returns at once.
    static void prepare();
    // Returns once every save and removal handed to the background has been carried out.
    static void flush();
    // Stores the secret; true when the keyring or the private file holds it.
    static bool save(const std::string& account, const std::string& secret);
    // The stored secret; absent when neither place holds one. On the main thread a secret the process
    // has not read yet comes from the private file at once, else from the store when it answers within
    // MAIN_THREAD_WAIT; absent (and not remembered) when it does not.
    static std::optional<std::string> load(const std::string& account);
    // The same without waiting: `done` runs at once with a secret the process knows, else on the main
    // thread once the store has answered. It runs exactly once.
    static void load(const std::string& account, std::function<void(std::optional<std::string>)> done);
    // Removes the secret from both places; true when neither holds it afterwards.
    static bool remove(const std::string& account);
    // The private file of the account (account names are restricted to letters, digits, ".", "_", "-";
    // other characters are written as "%XX").
    static std::string fallbackPath(const std::string& account);
};
