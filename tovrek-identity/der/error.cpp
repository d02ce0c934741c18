#include "tovrek-identity/der/error.hpp"

namespace tovrek::identity::der {

std::string to_string(const DerError& error) {
  switch (error) {
    case DerError::Truncated: return "the DER input ends inside an element";
    case DerError::BadTag: return "a DER tag number is not minimally encoded";
    case DerError::IndefiniteLength: return "an indefinite DER length";
    case DerError::LengthTooLong: return "a DER length of more octets than this reader takes";
    case DerError::NonMinimalLength: return "a DER length that is not minimally encoded";
    case DerError::TooDeep: return "DER elements nested too deeply";
    case DerError::TrailingData: return "data after the last DER element";
    case DerError::UnexpectedTag: return "an unexpected DER tag";
    case DerError::BadBoolean: return "a DER BOOLEAN that is not 00 or FF";
    case DerError::BadInteger: return "a DER INTEGER that is empty or not minimally encoded";
    case DerError::IntegerOutOfRange: return "a DER INTEGER outside the range wanted";
    case DerError::BadBitString: return "a malformed DER BIT STRING";
    case DerError::BadOid: return "a malformed DER OBJECT IDENTIFIER";
    case DerError::BadString: return "a DER string with characters its type does not allow";
    case DerError::BadTime: return "a malformed DER time";
    case DerError::BadNull: return "a DER NULL with content";
  }
  return "malformed DER";
}

}  // namespace tovrek::identity::der
