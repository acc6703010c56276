#pragma once

// Small handles the controller holds during a call.

namespace tolvenbridge {

// A request that keeps the display on; destroying the handle withdraws it.
class ScreenAwake {
public:
    virtual ~ScreenAwake() = default;
    // Whether the system accepted the request.
    virtual bool active() const = 0;
};

// Told each time the microphone or camera permission has just been granted,
// before that device is opened, so that a platform can learn that a call
// uses them.
class InCall {
public:
    virtual ~InCall() = default;
    virtual void tell() = 0;
};

}  // namespace tolvenbridge
