/*
 * Classifies an operation's status: Succeeded, Failed, Cancelled and TimedOut are terminal, and a
 * timeout counts as a failure while a cancellation is neither success nor failure.
 */
#include "tovaline/artifact/artifact.hpp"

namespace tovaline::artifact {

bool ArtifactOperation::terminal() const noexcept {
    return status == ArtifactOperationStatus::Succeeded || status == ArtifactOperationStatus::Failed ||
           status == ArtifactOperationStatus::Cancelled || status == ArtifactOperationStatus::TimedOut;
}

bool ArtifactOperation::succeeded() const noexcept { return status == ArtifactOperationStatus::Succeeded; }

bool ArtifactOperation::failed() const noexcept {
    return status == ArtifactOperationStatus::Failed || status == ArtifactOperationStatus::TimedOut;
}

}  // namespace tovaline::artifact
