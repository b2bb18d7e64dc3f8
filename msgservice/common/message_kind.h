#pragma once

// The kinds of patient messages, as the operator's views (status, metrics) name them.
namespace vx {

// The three single-recipient kinds of MSGCTR_ARCHIVE by contact mode (voice calls, e-mails, text
// messages), its records whose contact mode is none of them (never sent), and the e-mail
// broadcasts of MSGCTR_BROADCAST.
enum class TMessageKind { kVoice, kEmail, kText, kOther, kBroadcast };
inline constexpr TMessageKind kMessageKinds[] = {TMessageKind::kVoice, TMessageKind::kEmail,
                                                 TMessageKind::kText, TMessageKind::kOther,
                                                 TMessageKind::kBroadcast};
// The kinds the service sends: all but kOther.
inline constexpr TMessageKind kSentMessageKinds[] = {TMessageKind::kVoice, TMessageKind::kEmail,
                                                     TMessageKind::kText, TMessageKind::kBroadcast};

// "voice", "email", "text", "other", "broadcast".
const char* MessageKindName(TMessageKind kind);

}  // namespace vx
