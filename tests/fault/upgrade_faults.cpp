// The test-only build ostrel-host-fault: at each step of an upgrade it fails
// in the way the name it was started as says.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "steps.h"

void upgradeStepReached(upgradeStep step, std::string_view* state) {
    std::string_view fault = program_invocation_short_name;
    switch (step) {
        case upgradeStep::checking:
            // A check that prints without end, and one that hangs with a
            // child of its own.
            while (fault == "fault-check-flood")
                std::fputs("ostrel-host state 1 and more and more and more\n", stdout);
            if (fault == "fault-check-hang") {
                (void)::fork();
                for (;;)
                    ::pause();
            }
            return;
        case upgradeStep::starting:
            if (fault == "fault-exit") std::exit(1);
            if (fault == "fault-crash") {
                void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile char*>(page) = 1;
            }
            if (fault == "fault-hang")
                for (;;)
                    ::pause();
            return;
        case upgradeStep::reading:
            if (fault == "fault-reject" && state) *state = state->substr(0, state->size() / 2);
            return;
        case upgradeStep::taken:
            // Takes over, then hangs: only a watch from outside can tell.
            if (fault == "fault-hang-taken")
                for (;;)
                    ::pause();
            return;
    }
}
