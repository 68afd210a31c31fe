// A fuzzing finding in the clear-PUK mask: a request the parser takes must be masked as it is read.
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"

#include <gtest/gtest.h>

// json-c also reads single-quoted strings. Here the text "puk":" inside one made a textual match
// swallow the next member's name, and the real (single-quoted) PUK of a valid reset_pin was
// logged in clear.
TEST(MessageMask, ClearPukAfterAQuotedLookalikeIsMasked)
{
    const std::string message = "{\"command\":\"reset_pin\",\"card_number\":'\"puk\":\"',"
                                "\"new_pin_encrypted\":\"QUJD\",'puk':'MTIzNDU2Nzg='}";
    TaviroRequest request;
    ASSERT_EQ(JSONParserTaviro::ReadRequest(message, JSONParserTaviro::Members("reset_pin"), request), ReadStatus::Ok);
    ASSERT_EQ(request.credentials[0], "MTIzNDU2Nzg=");
    EXPECT_EQ(MaskClearCredentials(message).find("MTIzNDU2Nzg="), std::string::npos);
}
