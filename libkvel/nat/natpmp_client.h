#pragma once

// The NAT-PMP client (RFC 6886): a worker thread that finds the gateway among
// the default-route candidates, learns its external address, maps every
// registered port, renews each mapping at half its granted lifetime and
// deletes them again when stopped. Logs under "natpmp".
//
// Only an answer from the gateway's address and port 5351 is read. Failures
// are retried no faster than kRetryAfterFailureNs, so a gateway that refuses
// every request at once cannot spin the worker.

#include "libkvel/nat/mapping_worker.h"
#include "libkvel/nat/port_map_result.h"
#include "libkvel/net/socket.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace libkvel {

class NatPmpClient {
public:
    using Clock = std::function<int64_t()>;  // steady-clock ns
    using ResultCallback = std::function<void(const PortMapResult&)>;

    static constexpr uint32_t kDefaultLeaseSeconds = 3600;
    static constexpr int64_t kRenewFloorNs = 30'000'000'000;
    static constexpr int64_t kRetryAfterFailureNs = 10'000'000'000;

    struct Mapping {
        uint8_t protocol = kMapTcp;
        uint16_t internal_port = 0;
        uint16_t external_port = 0;  // suggested; after a success the one granted
        bool mapped = false;
        int64_t renew_at = 0;  // clock ns; meaningful while mapped
    };

    // The clock paces renewals and retries; empty means the steady clock.
    explicit NatPmpClient(Clock clock = {});
    // Stops the worker first.
    ~NatPmpClient();
    NatPmpClient(const NatPmpClient&) = delete;
    NatPmpClient& operator=(const NatPmpClient&) = delete;

    // Both are set by the owner before start. The callback runs on the worker.
    void set_result_callback(ResultCallback callback) { result_callback_ = std::move(callback); }
    void set_lease_seconds(uint32_t seconds) { lease_seconds_ = seconds; }

    // Registers a wanted mapping; external port 0 suggests the internal port.
    // A second registration of the same protocol and internal port changes
    // nothing. Any thread; while the worker runs it maps the entry at once.
    void record_mapping(uint8_t protocol, uint16_t internal_port, uint16_t external_port);
    // Starts the worker unless it runs; a client is started once.
    void start();
    // Wakes and joins the worker, which deletes its mappings first. Only the
    // first call acts; never call it from the result callback.
    void stop();

    std::string gateway() const;
    std::string external_ip() const;
    std::vector<Mapping> mappings() const;

private:
    friend struct MappingClientTestAccess;

    enum class Exchange { Answered, Unanswered, GaveUp };
    // Sends `request` to `gateway`:5351 up to three times (250, 500 and
    // 1000 ms waits) until `accept` takes a datagram from there.
    Exchange exchange(SOCKET s, const std::string& gateway, const Bytes& request,
                      const std::function<bool(ByteView)>& accept);
    bool find_gateway();
    void refresh_external_ip(SOCKET s);
    bool map(SOCKET s, Mapping& entry);
    void remove(SOCKET s, const Mapping& entry);
    void remove_all();
    void publish(const Mapping& entry, bool success, const std::string& error);
    void run();

    const Clock clock_;
    ResultCallback result_callback_;
    uint32_t lease_seconds_ = kDefaultLeaseSeconds;

    mutable std::mutex registry_mutex_;
    std::vector<Mapping> registry_;
    std::string gateway_;
    std::string external_ip_;

    MappingWorker worker_;
};

}  // namespace libkvel
