#pragma once

// How a wanted bit rate reaches a video encoder, and how the rate handed to
// it follows the real picture rate. An encoder keeps an average picture
// interval (it falls quickly and rises slowly); rows that follow timing are
// handed the wanted rate scaled by average / nominal interval, so that an
// encoder fed fewer pictures than its nominal rate still fills the wanted
// bits. Rows that can change rate on an open context get every change of
// more than 10 % at once; the others are reopened in the background, for
// drift only after it has lasted 2 s and at most once every 10 s.
//
// This is the bookkeeping alone: it says what the encoder must do, and the
// encoder does it. Used from the thread that drives the encoder.

#include <cstdint>

struct AVCodecContext;

namespace tolvenbridge {

struct RateRow {
    bool rate_follows_timing = false;
    bool in_place_rate = false;
    bool synthetic_timestamps = false;  // keeps the average for even time stamps
};

class EncoderRate {
public:
    enum class Step {
        None,
        InPlace,  // set applied() on the open context now
        Reopen,   // open a new context at timed_rate() in the background
    };

    // A numerator of 0 reads as 1.
    EncoderRate(RateRow row, uint32_t bitrate, uint32_t frame_rate_num, uint32_t frame_rate_den);

    // One picture's time stamp, before the picture goes to the encoder. For
    // InPlace the applied rate is already the new one.
    Step track(int64_t time);
    // A new wanted rate; 0 or the current one changes nothing. For InPlace
    // the applied rate is already the new one.
    Step set_bitrate(uint32_t bits_per_second);

    // The rate to hand the encoder now.
    uint32_t timed_rate() const;
    // The rate the open context (or the one being opened) was given: the
    // encoder sets it when it starts a reopen and when it swaps one in.
    uint32_t applied() const { return applied_; }
    void set_applied(uint32_t rate) { applied_ = rate; }

    uint32_t wanted() const { return wanted_; }
    double nominal_interval() const { return nominal_; }
    double average_interval() const { return average_; }
    uint32_t frame_rate_num() const { return num_; }
    uint32_t frame_rate_den() const { return den_; }

private:
    RateRow row_;
    uint32_t wanted_;
    uint32_t num_;
    uint32_t den_;
    double nominal_;
    double average_;
    bool have_last_ = false;
    int64_t last_ = 0;
    uint32_t applied_ = 0;
    bool out_of_band_ = false;
    int64_t out_of_band_since_ = 0;
    bool drift_reopened_ = false;
    int64_t drift_reopen_at_ = 0;
};

// Four pictures' worth of bits at the rate, capped at 0x7FFFFFFF.
int64_t rate_buffer_bits(uint32_t rate, uint32_t frame_rate_num, uint32_t frame_rate_den);
// The context's bit rate, maximum rate and buffer for that rate; an open
// encoder that reads them again takes them with its next picture.
void set_context_rate(AVCodecContext* context, uint32_t rate, uint32_t frame_rate_num, uint32_t frame_rate_den);

}  // namespace tolvenbridge
