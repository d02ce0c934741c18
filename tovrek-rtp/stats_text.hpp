#pragma once
// Text forms of a stream's statistics: playout quality, RTCP feedback
// counters and the RFC 3611 VoIP metrics block (levels print signed).
#include "tovrek-base/text_form.hpp"
#include "tovrek-rtp/playout/types.hpp"
#include "tovrek-rtp/rtcp/feedback.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"

namespace tovrek::rtp {

void write_text_form(TextForm& f, const Quality& q);
void write_text_form(TextForm& f, PlcKind kind);
void write_text_form(TextForm& f, JitterBufferKind kind);
void write_text_form(TextForm& f, const RxConfig& c);
void write_text_form(TextForm& f, const VoipMetricsBlock& b);
void write_text_form(TextForm& f, const Negotiated& n);
void write_text_form(TextForm& f, const FeedbackCounts& c);

}  // namespace tovrek::rtp
