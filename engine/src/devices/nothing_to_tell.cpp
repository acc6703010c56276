#include "engine/src/devices/nothing_to_tell.h"

namespace tolvenbridge {
namespace {

class NothingToTell final : public InCall {
public:
    void tell() override {}
};

}  // namespace

std::unique_ptr<InCall> make_nothing_to_tell() { return std::make_unique<NothingToTell>(); }

}  // namespace tolvenbridge
