/*
 * Sends a text again over UDP from a detached thread, at fixed offsets after that thread starts.
 * The calling thread first does the steps that can fail (parsing addresses, pinning, opening the
 * socket) and gathers the result in a Job, which the new thread then owns. A shared counter ties
 * the two sides: a Job keeps the value read when it was made, and a later increment ends its
 * sends.
 */
#include "voice/Farewell.h"
#include "platform/LibraryPin.h"
#include "protocol/LampTimings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
    // Trivially destructible, so still valid while static destructors run at exit.
    std::atomic<std::uint64_t> generation { 0 };

    struct Job
    {
        int fd = -1;
        std::uint64_t generation = 0;
        std::vector<sockaddr_in> targets;
        std::string text;
    };

    void* run (void* arg)
    {
        const std::unique_ptr<Job> job (static_cast<Job*> (arg));
        const auto start = std::chrono::steady_clock::now();

        // The times are offsets from the start, not gaps: 100, 250 and 500 mean waits of about
        // 100, 150 and 250 ms.
        for (const auto at : LampTimings::farewellRepeatsAtMs)
        {
            std::this_thread::sleep_until (start + std::chrono::milliseconds (at));

            // Checked after the sleep, so a cancel that comes during the wait still stops the
            // coming round.
            if (generation.load() != job->generation)
                break;

            for (const auto& to : job->targets)
                ::sendto (job->fd, job->text.data(), job->text.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
        }

        ::close (job->fd);
        return nullptr;
    }
}

void Farewell::cancelPending() noexcept
{
    generation.fetch_add (1);
}

void Farewell::repeat (const std::vector<Address>& to, const std::string& text)
{
    auto job = std::make_unique<Job>();
    job->text = text;
    job->generation = generation.load();

    for (const auto& a : to)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((std::uint16_t) a.port);

        // An address that does not parse is skipped; the others still get the text.
        if (::inet_pton (AF_INET, a.ip.c_str(), &address.sin_addr) == 1)
            job->targets.push_back (address);
    }

    if (job->targets.empty() || ! LibraryPin::pinForProcess())
        return;

    job->fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    if (job->fd < 0)
        return;

    pthread_attr_t attributes;
    pthread_t thread;

    if (::pthread_attr_init (&attributes) != 0)
    {
        ::close (job->fd);
        return;
    }

    // Detached: nobody waits for it, the host's exit included.
    ::pthread_attr_setdetachstate (&attributes, PTHREAD_CREATE_DETACHED);
    const int fd = job->fd;

    // Once the thread runs it may free the Job at any moment, so success only releases the
    // pointer.
    if (::pthread_create (&thread, &attributes, run, job.get()) == 0)
        job.release();
    else
        ::close (fd);   // no thread to be had: the OFF already sent is all there is

    ::pthread_attr_destroy (&attributes);
}
