#pragma once

namespace zelvo::detail {

// What a reply to an owner's message is; each kind has its own transaction IDs, so the homeserver
// never takes one for another. The notice that an answer was cut off has none of its own: it goes out
// under the answer's first one (see reportInterrupted_).
enum class ReplyKind { answer, tooLarge, undecryptable };

} // namespace zelvo::detail
