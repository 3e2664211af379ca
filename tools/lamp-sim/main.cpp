// lamp-sim: a stand-in for the recording lamp that prints what the plug-in sends it.

#include "LampConsole.h"
#include "LampSim.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace
{
    using namespace lampcore::console;

    // The shared lamp options are described from a default Options, the same struct parsing starts
    // from, so both begin with the same values.
    const std::string usage =
        "usage: lamp-sim [options]\n"
        + lampOptionsUsage (lampsim::Options {}, "1", "; other studios' ports only record what comes")
        + "  --fail-join           answer CFG with CFG:ERR\n"
          "  --loss RATE           drop this share 0..1 of datagrams, in and out\n"
          "  --seed N              seed for the loss (default 1)\n"
          "  --lose-off-on-signal  on SIGUSR1, lose the next REC:0 on the studio's port\n"
          "  --help                this text\n"
          "Addresses outside 127.0.0.0/8 are refused unless it runs inside bash scripts/isolated;\n"
          "0.0.0.0, multicast and reserved addresses are refused everywhere.\n";

    // The parsed options split three ways: options goes to the simulator, program steers this
    // process (colour, duration), and loseOffOnSignal stays in main.
    struct CommandLine
    {
        lampsim::Options options;
        ProgramOptions program;
        bool loseOffOnSignal = false;
    };

    CommandLine parseCommandLine (int argc, char** argv)
    {
        CommandLine result;
        auto& o = result.options;

        // The callback sees the options that only the simulator has, and returning false says the
        // option is not one of them. value() is called only in the branches that take an argument.
        // The seed's upper limit is the largest 32-bit unsigned value, so the cast to unsigned
        // keeps it.
        readOptions (argc, argv, o, result.program, [&o, &result] (const std::string& option, const std::function<std::string()>& value)
                     {
                         if (option == "--fail-join")
                             o.failJoin = true;
                         else if (option == "--lose-off-on-signal")
                             result.loseOffOnSignal = true;
                         else if (option == "--loss")
                             o.lossRate = parseReal (option, value(), 0.0, 1.0);
                         else if (option == "--seed")
                             o.seed = unsigned (parseInteger (option, value(), 0, 4294967295LL));
                         else
                             return false;

                         return true;
                     });

        // Checked after the last option is read, so each address is judged in its final value and
        // by its own use: one to stand at, one to announce to.
        checkAddresses ({ { "--address", o.address, lampcore::AddressUse::standAt },
                          { "--announce-target", o.announceTarget, lampcore::AddressUse::announceTo } },
                        false, nullptr);
        return result;
    }

    // Turns the simulator's record into the form heardLine() prints. Light and shown text are
    // worked out from the raw text; the studio and configuration port are the caller's, as they
    // stand when it calls.
    lampcore::Heard heardOf (const lampsim::Received& r, int studio, int configPort)
    {
        lampcore::Heard h;
        h.localPort = r.localPort;
        h.from = r.from;
        h.shown = lampcore::describe (r.text);
        h.light = lampcore::lightFor (r.text);
        // Any port but the current studio's state port counts here: with studio 2 that port is
        // 4301, so a datagram on 4302 is marked.
        h.ignored = r.localPort != lampcore::statePortFor (studio);
        h.studio = studio;
        // Both conditions are needed: the same word on a state port is no return to setup.
        h.backToSetup = r.text == "RESET" && r.localPort == configPort;
        h.reply = r.reply;
        h.replyHeld = r.replyHeld;
        h.replyLost = r.replyLost;
        h.note = r.note;
        return h;
    }

    // A test's driver arms the loss of the lamp's next OFF with SIGUSR1, at the moment it
    // wants (a host about to close). The signal stays blocked in every thread and is taken
    // here with sigtimedwait, so no handler runs and nothing waiting is interrupted; the
    // "armed" line tells the test the loss is in place.
    class OffLoser
    {
    public:
        // Keeps references only, so the simulator and the lock must outlive this object and its
        // thread.
        OffLoser (lampsim::Simulator& s, std::mutex& consoleLock) : simulator (s), console (consoleLock) {}

        // The flag is set before the join, or the loop would never end. If start() was never
        // called the thread is not joinable and there is nothing to wait for.
        ~OffLoser()
        {
            done = true;

            if (thread.joinable())
                thread.join();
        }

        // Before any thread starts, so that every thread inherits the blocked signal.
        static void blockSignal()
        {
            // The mask belongs to the calling thread and is inherited by threads created later.
            // One thread left unblocked would be enough for SIGUSR1 to take its default action and
            // end the process.
            sigset_t set;
            sigemptyset (&set);
            sigaddset (&set, SIGUSR1);
            pthread_sigmask (SIG_BLOCK, &set, nullptr);
        }

        void start()
        {
            thread = std::thread ([this]
                                  {
                                      run();
                                  });
        }

    private:
        lampsim::Simulator& simulator;
        std::mutex& console;
        std::atomic<bool> done { false };
        std::thread thread;

        void run()
        {
            sigset_t set;
            sigemptyset (&set);
            sigaddset (&set, SIGUSR1);
            // In nanoseconds: 50 ms, so the destructor waits about that long at most for an idle
            // loop.
            const timespec poll { 0, 50 * 1000 * 1000 };   // how quickly the end is noticed

            while (! done)
            {
                // A timeout returns -1, which leads back to the check of done. A signal that comes
                // while the loop is busy stays pending for the next call; several of them merge
                // into one.
                if (sigtimedwait (&set, nullptr, &poll) != SIGUSR1)
                    continue;

                // Armed before the line is printed, so a test that reads "armed" can send its OFF
                // at once.
                simulator.loseNext ("REC:0");
                std::lock_guard<std::mutex> lock (console);
                std::cout << "lamp-sim: armed: the next REC:0 on :" << simulator.statePort() << " will be lost" << std::endl;
            }
        }
    };
}

int main (int argc, char** argv)
{
    CommandLine commandLine;

    if (const auto exitStatus = readCommandLine (argc, argv, "lamp-sim", usage, parseCommandLine, commandLine))
        return *exitStatus;

    // Without the option SIGUSR1 stays unblocked and keeps its default action.
    if (commandLine.loseOffOnSignal)
        OffLoser::blockSignal();

    lampsim::Simulator simulator (commandLine.options);

    // The sockets are bound here, before the ready line, which needs the bound configuration port.
    if (! simulator.open())
    {
        std::cerr << "lamp-sim: " << simulator.lastError() << "\n";
        return 1;
    }

    const bool colour = colourWanted (commandLine.program.noColour, std::getenv ("NO_COLOR"), isatty (STDOUT_FILENO) == 1);

    // Lines from the pumping thread and the loser's thread must not cut into each other.
    std::mutex consoleLock;

    // The record is converted before the console lock is taken. The lock then covers both the
    // heard line and its note, so no other thread's line falls between them.
    simulator.onReceive = [&simulator, &consoleLock, colour] (const lampsim::Received& r)
    {
        const auto heard = heardOf (r, simulator.studio(), simulator.configPort());
        std::lock_guard<std::mutex> lock (consoleLock);
        std::cout << heardLine (heard, colour) << std::endl;

        if (! heard.note.empty())
            std::cerr << "lamp-sim: " << heard.note << std::endl;
    };

    // Not in a datagram's line format, so a reader of the log cannot take it for one.
    simulator.onLostOnPurpose = [&consoleLock] (const lampsim::Received& r)
    {
        std::lock_guard<std::mutex> lock (consoleLock);
        std::cout << "lamp-sim: lost on purpose: " << r.text << " on :" << r.localPort << " at " << timeOfDay() << std::endl;
    };

    stopOnSignals();

    // Declared after the simulator and the lock, so it is destroyed before them: its thread is
    // joined while both still exist.
    OffLoser offLoser (simulator, consoleLock);

    if (commandLine.loseOffOnSignal)
        offLoser.start();

    {
        // Printed before the pumping thread starts, so no datagram's line can come ahead of it.
        // The braces give the lock back before that thread needs it.
        std::lock_guard<std::mutex> lock (consoleLock);
        std::cout << readyLine ("lamp-sim", commandLine.options, simulator.configPort(), simulator.studio()) << std::endl;
    }

    simulator.startThread();

    runUntilStopped (commandLine.program.durationSeconds);

    // Stopped before the counters are read, so the totals are final. The callbacks also use
    // consoleLock, which is destroyed before the simulator, so none may run past this point.
    simulator.stopThread();

    const auto c = simulator.counters();
    // The loser's thread may still be printing. This lock is released before offLoser's destructor
    // joins that thread, so the two cannot wait for each other.
    std::lock_guard<std::mutex> lock (consoleLock);
    std::cout << "lamp-sim stopped: " << c.received << " received, " << c.lostIn << " lost in, "
              << c.lostOut << " lost out, " << c.sent << " sent" << std::endl;
    return 0;
}
