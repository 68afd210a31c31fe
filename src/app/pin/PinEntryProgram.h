#pragma once

#include "token/PinQuestion.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The signing PIN from a pinentry program (the Assuan protocol of GnuPG's pinentry-gnome3,
// pinentry-qt, pinentry-curses), for desktops that prefer their own prompt and for runs without
// a person. The program gets no arguments and the agent's environment. It is untrusted: a
// program that cannot start, ends early, breaks the protocol or stays silent counts as the user
// declining, and its answers are read in bounded lines.
namespace PinEntryProgram {

// How long the program may take for each answer; five minutes unless a test says otherwise.
void SetTimeout(std::chrono::milliseconds timeout);

// The PinQuestion::Handler for the given program: true and the PIN in pin (with its
// NUL) when the user gave one of at most 31 bytes; false, with pin untouched, otherwise.
bool GetPin(const std::string& program, const PinQuestion::PinRequest& request, char* pin);

// For a PIN-pad reader: shows the request's texts (no PIN field) until the returned function is
// called, which ends the program.
std::function<void()> ShowNotice(const std::string& program, const PinQuestion::PinRequest& request);

// The connection owner closed: its conversations end as declined and their programs end.
void CancelRequestsOf(const void* owner);

// Yes-or-no questions (Assuan CONFIRM), for consent that must not wait for a display, read as
// GnuPG reads them: OK is yes; NOTOK, a cancel, every other ERR, a closed window, a program that
// fails or breaks the protocol and no answer in time are no. The questions are asked in turn in one
// conversation, each only after a yes to the one before: the count of yes answers comes back.
struct ConfirmRequest {
    std::string title;
    std::string description;
    std::string ok;     // the yes button
    std::string cancel; // the no button
};
size_t ConfirmInTurn(const std::string& program, const std::vector<ConfirmRequest>& questions,
                     std::chrono::milliseconds timeout);

// Shutdown: conversations under way end as declined, and so does every later one until
// AcceptRequests.
void CancelRequests();
void AcceptRequests();

} // namespace PinEntryProgram
