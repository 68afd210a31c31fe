// A fuzzing finding in the clear-PUK mask, kept disabled until the mask is rewritten: enable it
// with the new mask.
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"

#include <gtest/gtest.h>

// json-c also reads single-quoted strings. Here the text "puk":" inside one makes the textual
// match swallow the next member's name, the masked text no longer parses, and it is logged with
// the real (single-quoted) PUK in clear, although the request is a valid reset_pin.
TEST(MessageMask, DISABLED_ClearPukAfterAQuotedLookalikeIsMasked)
{
    const std::string message = "{\"command\":\"reset_pin\",\"card_number\":'\"puk\":\"',"
                                "\"new_pin_encrypted\":\"QUJD\",'puk':'MTIzNDU2Nzg='}";
    std::string command, card, puk, pin;
    bool encrypted = true;
    ASSERT_EQ(JSONParserTaviro::CommandRequestResetPin(message, command, card, puk, &encrypted, pin),
              JSONParserTaviro::RESULT_OK);
    ASSERT_EQ(puk, "MTIzNDU2Nzg=");
    EXPECT_EQ(MaskClearCredentials(message).find("MTIzNDU2Nzg="), std::string::npos);
}
