#pragma once

#include "token/PinQuestion.h"

// The words of the signing PIN question, in the user's language: the signing operation says what
// is signed with which card, and this turns it into the title, the description and the entry
// label that the dialog or the pinentry program shows.
namespace SigningQuestion {

// The request with its texts written from its signing facts; a request without them as it came.
PinQuestion::PinRequest Worded(const PinQuestion::PinRequest& request);

} // namespace SigningQuestion
