/*
 * Supplies the recording tests with two separate inputs: a description that
 * two_party_description() builds afresh on each call, and a fixed XML document for the reader. A
 * test may edit the returned description freely, since no state is shared between calls. The two
 * inputs reuse the same session and participant ids, and both stream ids of the description also
 * occur in the document. The people behind the participant ids differ, though: the id that is
 * Alice in the description is Bob in the document, so expectations cannot be carried from one to
 * the other.
 */
#pragma once
// Recording metadata the recording tests share: a two-party description as
// the media side gives it, and a document in the shape of RFC 7865's example
// (extension elements, a multi-line sipSessionID, two participants with four
// streams).
#include <string>

#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua::testing {

// Identifiers are base64, as the schema has them.
inline RecordedCallDescription two_party_description() {
  // The tests compare these ids literally and address parties by position, so both the values and
  // the order of the two parties matter.
  RecordedCallDescription d;
  d.session_id = "hVpd7YQgRW2nD22h7q60JQ==";
  // Party 0 has a display name and party 1 has none, so one description covers a nameID with a
  // name and a nameID without one.
  d.parties.push_back(RecordedParty{"srfBElmCRp2QB23b7Mpk0w==", "sip:alice@example.com",
                                    {RecordedStream{"UAAMm5GRQKSCMVvLyl4rFw==", "1"}}, "Alice"});
  d.parties.push_back(RecordedParty{"zSfPoSvdSDCmU3A3TRDxAw==", "sip:bob@example.org",
                                    {RecordedStream{"i1Pz3to5hGk8fuXl+PbwCw==", "2"}}, std::nullopt});
  return d;
}

// White space inside this literal is part of the test. The reader test expects the line break and
// six spaces within sipSessionID to survive, and the break after the group-ref value to be trimmed
// away, so the text must not be re-indented.
inline const std::string kRfcStyleExample = R"(<?xml version="1.0" encoding="UTF-8"?>
<recording xmlns='urn:ietf:params:xml:ns:recording:1'>
  <datamode>complete</datamode>
  <group group_id="7+OTCyoxTmqmqyA/1weDAg==">
    <associate-time>2010-12-16T23:41:07Z</associate-time>
    <!-- Standardized extension -->
    <call-center xmlns='urn:ietf:params:xml:ns:callcenter'>
      <supervisor>sip:alice@atlanta.com</supervisor>
    </call-center>
    <mydata xmlns='http://example.com/my'>
      <structure>FOO!</structure>
      <whatever>bar</whatever>
    </mydata>
  </group>
  <session session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <sipSessionID>ab30317f1a784dc48ff824d0d3715d86;
      remote=47755a9de7794ba387653f2099600ef2</sipSessionID>
    <group-ref>7+OTCyoxTmqmqyA/1weDAg==
    </group-ref>
    <mydata xmlns='http://example.com/my'>
      <structure>FOO!</structure>
    </mydata>
  </session>
  <participant participant_id="srfBElmCRp2QB23b7Mpk0w==">
    <nameID aor="sip:bob@biloxy.com">
      <name xml:lang="it">Bob</name>
    </nameID>
  </participant>
  <participant participant_id="zSfPoSvdSDCmU3A3TRDxAw==">
    <nameID aor="sip:alice@atlanta.com">
      <name xml:lang="en">Alice</name>
    </nameID>
  </participant>
  <stream stream_id="UAAMm5GRQKSCMVvLyl4rFw==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <label>96</label>
  </stream>
  <stream stream_id="i1Pz3to5hGk8fuXl+PbwCw==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <label>97</label>
  </stream>
  <stream stream_id="8zc6e0lYTlWIINA6GR+3ag==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <label>98</label>
  </stream>
  <stream stream_id="EiXGlc+4TruqqoDaNE76ag==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <label>99</label>
  </stream>
  <sessionrecordingassoc session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <associate-time>2010-12-16T23:41:07Z</associate-time>
  </sessionrecordingassoc>
  <participantsessionassoc participant_id="srfBElmCRp2QB23b7Mpk0w==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <associate-time>2010-12-16T23:41:07Z</associate-time>
  </participantsessionassoc>
  <participantsessionassoc participant_id="zSfPoSvdSDCmU3A3TRDxAw==" session_id="hVpd7YQgRW2nD22h7q60JQ==">
    <associate-time>2010-12-16T23:41:07Z</associate-time>
  </participantsessionassoc>
  <participantstreamassoc participant_id="srfBElmCRp2QB23b7Mpk0w==">
    <send>i1Pz3to5hGk8fuXl+PbwCw==</send>
    <send>UAAMm5GRQKSCMVvLyl4rFw==</send>
    <recv>8zc6e0lYTlWIINA6GR+3ag==</recv>
    <recv>EiXGlc+4TruqqoDaNE76ag==</recv>
  </participantstreamassoc>
  <participantstreamassoc participant_id="zSfPoSvdSDCmU3A3TRDxAw==">
    <send>8zc6e0lYTlWIINA6GR+3ag==</send>
    <send>EiXGlc+4TruqqoDaNE76ag==</send>
    <recv>UAAMm5GRQKSCMVvLyl4rFw==</recv>
    <recv>i1Pz3to5hGk8fuXl+PbwCw==</recv>
  </participantstreamassoc>
</recording>
)";

}  // namespace tovrek::ua::testing
