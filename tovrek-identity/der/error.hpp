#pragma once
// Why the DER reader refused its input.
#include <cstdint>
#include <string>

namespace tovrek::identity::der {

enum class DerError : uint8_t {
  Truncated,          // "the DER input ends inside an element"
  BadTag,             // "a DER tag number is not minimally encoded"
  IndefiniteLength,   // "an indefinite DER length"
  LengthTooLong,      // "a DER length of more octets than this reader takes"
  NonMinimalLength,   // "a DER length that is not minimally encoded"
  TooDeep,            // "DER elements nested too deeply"
  TrailingData,       // "data after the last DER element"
  UnexpectedTag,      // "an unexpected DER tag"
  BadBoolean,         // "a DER BOOLEAN that is not 00 or FF"
  BadInteger,         // "a DER INTEGER that is empty or not minimally encoded"
  IntegerOutOfRange,  // "a DER INTEGER outside the range wanted"
  BadBitString,       // "a malformed DER BIT STRING"
  BadOid,             // "a malformed DER OBJECT IDENTIFIER"
  BadString,          // "a DER string with characters its type does not allow"
  BadTime,            // "a malformed DER time"
  BadNull,            // "a DER NULL with content"
};

std::string to_string(const DerError& error);

}  // namespace tovrek::identity::der
