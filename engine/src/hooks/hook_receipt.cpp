/*
 * Validates a receipt for a finished hook attempt and derives its id from a SHA-256 digest of the
 * invocation id, the attempt number and the status. The same three values always give the same id.
 */
#include "tovaline/hooks/hook_receipt.hpp"

#include <stdexcept>

#include "tovaline/core/canonical_record.hpp"

namespace tovaline::hooks {

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
    if (data.invocation_id.empty()) throw std::invalid_argument("hook receipt: the invocation id is empty");
    if (data.attempt == 0) throw std::invalid_argument("hook receipt: attempts count from 1");
    // Only Succeeded, Failed and TimedOut end an attempt, and the succeeded flag must agree with
    // the status.
    const bool ends = data.status == HookAttemptStatus::Succeeded || data.status == HookAttemptStatus::Failed ||
                      data.status == HookAttemptStatus::TimedOut;
    if (!ends) throw std::invalid_argument("hook receipt: status " + std::to_string(int(data.status)) + " ends no attempt");
    if (data.succeeded != (data.status == HookAttemptStatus::Succeeded)) {
        throw std::invalid_argument("hook receipt: succeeded disagrees with the status");
    }
    // The invocation id holds no length-ambiguous separator after it: the fields
    // that follow are numbers.
    std::string digest = core::sha256_digest(data.invocation_id + '\n' + std::to_string(data.attempt) + '\n' +
                                             std::to_string(int(data.status)));
    // The id keeps what follows the first ':' of the digest string. If there is no ':', find
    // returns npos, npos + 1 wraps to 0, and the whole digest is kept.
    return HookExecutionReceipt("hook-receipt:" + digest.substr(digest.find(':') + 1), std::move(data));
}

}  // namespace tovaline::hooks
