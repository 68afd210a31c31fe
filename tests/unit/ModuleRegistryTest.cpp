/*
 * Exercises ModuleRegistry as a caller sees it: loading PKCS#11 modules from a list of paths,
 * finding them by exact path, and leasing them so that calls into one module come one thread at a
 * time. It also covers marking a module unresponsive when a watched call overruns its bound, and a
 * Finalize that waits for leases before it releases modules. Each test copies a scriptable test
 * double into its own temporary directory, so every copy is a separate module whose counters and
 * switches the test reads and sets. The fixture captures the log and finalizes in TearDown, and
 * tests that change the call bound or the listener put them back before they end. A SoftHSM2
 * variant repeats load, use and release against a real module when one is installed.
 */
#include "token/ModuleRegistry.h"
#include "util/CommandWatch.h"
#include "util/Logger.h"

#include "../pkcs11-double/Pkcs11Double.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ModuleRegistry::AcquireProvider;
using ModuleRegistry::GetProvider;
using ModuleRegistry::PROVIDER;
using ModuleRegistry::ProviderCount;
using ModuleRegistry::ProviderLease;

namespace {

// Prefix of every record the registry writes about a path it could not load.
const std::string kInit = "TokensToolsPKCS11::Initialize()";
// What an operator reads when shutdown could not release the modules.
const std::string kFinWarning =
    "TokensToolsPKCS11::Finalize().[WARNING]. Token operations still running, pkcs#11 libraries stay loaded.\n";

// The line an operator reads about a module that was not loaded: "<text> -> <path>.".
std::string InitRecord(const std::string& text, const std::string& path)
{
    // For example, text "Can not load pkcs#11 library" and path "<dir>/missing.so" give
    // "TokensToolsPKCS11::Initialize().Can not load pkcs#11 library -> <dir>/missing.so.\n"; the
    // whole line is matched, so a wrong path or a missing final period fails the test.
    return kInit + "." + text + " -> " + path + ".\n";
}

// A private copy of the double. dlopen gives one instance per file, so every copy is an
// independent module; the test's own handle keeps it mapped after the registry unloads it.
class DoubleCopy {
public:
    // copy_file with default options throws when the target exists, so every copy in one directory
    // needs its own name; that is why the looping tests put an index or a value into theirs.
    DoubleCopy(const fs::path& directory, const std::string& name)
        : path_((directory / name).string())
    {
        fs::copy_file(PKCS11_DOUBLE_PATH, path_);
        // Opened by the test before the registry sees the path; RTLD_NOW makes an unresolved
        // symbol fail here rather than at the first call.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(dlerror());
        // The control entry points are looked up by name, and a copy lacking either one throws, so
        // the test fails at construction.
        set_ = reinterpret_cast<Pkcs11DoubleSetFn>(dlsym(handle_, "pkcs11_double_set"));
        get_ = reinterpret_cast<Pkcs11DoubleGetFn>(dlsym(handle_, "pkcs11_double_get"));
        if (set_ == nullptr || get_ == nullptr)
            throw std::runtime_error("test double without its control functions");
    }
    // Drops only the test's own reference to the copy.
    ~DoubleCopy() { dlclose(handle_); }
    DoubleCopy(const DoubleCopy&) = delete;
    DoubleCopy& operator=(const DoubleCopy&) = delete;

    const std::string& path() const { return path_; }
    // EXPECT rather than ASSERT: an unknown key marks the test failed and names the key, but the
    // test goes on.
    void Set(const char* key, long number) { EXPECT_EQ(set_(key, number), 0) << key; }
    // Reads a counter or switch of this copy; a key the double does not know reads as -1, as
    // DoubleReadsItsSettingsAtLoadTime shows.
    long Get(const char* key) const { return get_(key); }

private:
    std::string path_;
    void* handle_ = nullptr;
    Pkcs11DoubleSetFn set_ = nullptr;
    Pkcs11DoubleGetFn get_ = nullptr;
};

// Hands the paths to Initialize in its fixed-width row form; count defaults to the number of paths
// and can be given separately to try counts that do not match the rows, such as 0 or -1.
void InitializeWith(const std::vector<std::string>& paths, std::optional<int> count = std::nullopt)
{
    // One row of PROVIDER_PATH_SIZE chars per path, freed when this function returns.
    auto rows = std::make_unique<char[][ModuleRegistry::PROVIDER_PATH_SIZE]>(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        std::snprintf(rows[i], sizeof rows[i], "%s", paths[i].c_str());
    ModuleRegistry::Initialize(rows.get(), count.value_or(static_cast<int>(paths.size())));
}

// Polls until the condition holds; the limit only turns a hang into a failure.
template <typename Condition>
bool WaitFor(Condition condition)
{
    // Ten seconds is far beyond any wait these tests expect; reaching it means the condition is
    // not going to hold.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One token operation: a lease and a C_GetSlotList through it.
CK_RV ListSlotsThroughLease(const std::string& path)
{
    // The lease releases the module when it goes out of scope at the return. An empty lease, for
    // an unknown or refused path, gives CKR_GENERAL_ERROR, which callers compare against CKR_OK.
    ProviderLease lease = AcquireProvider(path.c_str());
    if (!lease)
        return CKR_GENERAL_ERROR;
    CK_ULONG slots = 0;
    // A null slot array asks only for the number of slots. This is the call the double can hold
    // (hold_slot_list) or slow (slot_list_delay_ms), and its counter calls:C_GetSlotList shows
    // that it reached the module.
    return lease.functions()->C_GetSlotList(CK_TRUE, nullptr, &slots);
}

class ModuleRegistryTest : public ::testing::Test {
protected:
    // Leaves the registry empty for the next test.
    void TearDown() override { ModuleRegistry::Finalize(); }

    // Whether this exact line was logged since the test began.
    bool Logged(const std::string& line) const { return log_.text().find(line) != std::string::npos; }

    // Whether anything was logged as a failure: a module that loads and goes cleanly must not alarm
    // an operator.
    bool LoggedAProblem() const
    {
        // Any one of the four markers counts, searched in everything captured since the fixture
        // was built.
        const std::string text = log_.text();
        return text.find("[ERROR]") != std::string::npos || text.find("[WARNING]") != std::string::npos
               || text.find("failed") != std::string::npos || text.find("Can not") != std::string::npos;
    }

    // A fresh temporary directory per test, so the copied module names of one test never meet
    // another's.
    const fs::path& dir() const { return modules_.path(); }

    // Built with the fixture, before the test body, so Logged and LoggedAProblem see every line
    // the test causes.
    TestSupport::LogCapture log_;
    TestSupport::TempDir modules_;
};

TEST_F(ModuleRegistryTest, FirstOfThreeUnloadableLeavesTwoEntries)
{
    DoubleCopy a(dir(), "a.so");
    DoubleCopy b(dir(), "b.so");
    const std::string missing = (dir() / "missing.so").string();

    // The missing path comes first; its failure must not take a slot, so the two loaded modules
    // are the only entries.
    InitializeWith({missing, a.path(), b.path()});

    EXPECT_EQ(ProviderCount(), 2);
    PROVIDER* first = GetProvider(a.path().c_str());
    PROVIDER* second = GetProvider(b.path().c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first->path, a.path().c_str());
    EXPECT_STREQ(second->path, b.path().c_str());
    EXPECT_NE(first->handle, nullptr);
    EXPECT_NE(first->getFunctionList, nullptr);
    EXPECT_NE(first->functionList, nullptr);
    // Neither lookup nor lease finds a path that failed to load.
    EXPECT_EQ(GetProvider(missing.c_str()), nullptr);
    EXPECT_FALSE(AcquireProvider(missing.c_str()));
    // Both loaded modules were initialised once and serve, each through its own entry.
    for (const DoubleCopy* module : {&a, &b}) {
        SCOPED_TRACE(module->path());
        EXPECT_EQ(module->Get("initialize_calls"), 1);
        // Counting from the value before the call shows that the lease's call went into this copy
        // and not the other.
        const long before = module->Get("calls:C_GetSlotList");
        EXPECT_EQ(ListSlotsThroughLease(module->path()), CKR_OK);
        EXPECT_EQ(module->Get("calls:C_GetSlotList"), before + 1);
    }
    EXPECT_TRUE(Logged(InitRecord("Can not load pkcs#11 library", missing)));
}

TEST_F(ModuleRegistryTest, LookupNeedsTheExactPath)
{
    DoubleCopy module(dir(), "module.so");
    InitializeWith({module.path()});
    ASSERT_NE(GetProvider(module.path().c_str()), nullptr);
    ASSERT_TRUE(AcquireProvider(module.path().c_str()));

    // Case changes, a trailing slash or space, one character short, the bare file name and the
    // empty string: lookup compares the exact string it was given, not a file the string could
    // resolve to.
    const std::string nearMisses[] = {
        (dir() / "Module.so").string(),
        (dir() / "MODULE.SO").string(),
        module.path() + "/",
        module.path() + " ",
        module.path().substr(0, module.path().size() - 1),
        "module.so",
        "",
    };
    for (const std::string& path : nearMisses) {
        SCOPED_TRACE(path);
        EXPECT_EQ(GetProvider(path.c_str()), nullptr);
        EXPECT_FALSE(AcquireProvider(path.c_str()));
    }
    // A null path finds nothing and acquires nothing.
    EXPECT_EQ(GetProvider(nullptr), nullptr);
    EXPECT_FALSE(AcquireProvider(nullptr));
}

TEST_F(ModuleRegistryTest, FailingModulesAreLoggedAndSkipped)
{
    struct Case {
        const char* key;
        long number;
        const char* failure; // the record's text before " -> <path>."
        // How many times the bad copy's C_Initialize is expected to run: 0 when loading already
        // fails at C_GetFunctionList.
        long initializeCalls;
    };
    // Each case sets one fault in the bad copy. function_list_null returns success with no list,
    // so the record shows 00000000; return values are logged as eight hex digits, so initialize_rv
    // 0x30 shows as 00000030; initialized makes the module refuse as one already initialised.
    const Case cases[] = {
        {"get_function_list_rv", 0x5, "Invocation of C_GetFunctionList() failed (00000005 )in pkcs#11 library", 0},
        {"function_list_null", 1, "Invocation of C_GetFunctionList() failed (00000000 )in pkcs#11 library", 0},
        {"initialize_rv", 0x6, "Invocation of C_Initialize() failed (00000006 )in pkcs#11 library", 1},
        {"initialize_rv", 0x30, "Invocation of C_Initialize() failed (00000030 )in pkcs#11 library", 1},
        {"initialized", 1, "Invocation of C_Initialize() failed (00000191 )in pkcs#11 library", 1},
    };
    // Gives each case's pair of copies names of their own, since copy_file refuses an existing
    // file.
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.key) + "=" + std::to_string(test.number));
        DoubleCopy bad(dir(), "bad" + std::to_string(index) + ".so");
        DoubleCopy good(dir(), "good" + std::to_string(index) + ".so");
        ++index;
        // Set before Initialize, so the fault is in place when the registry first calls the
        // module.
        bad.Set(test.key, test.number);
        const TestSupport::LogCapture caseLog;

        InitializeWith({bad.path(), good.path()});

        EXPECT_EQ(ProviderCount(), 1);
        EXPECT_EQ(GetProvider(bad.path().c_str()), nullptr);
        EXPECT_NE(GetProvider(good.path().c_str()), nullptr);
        EXPECT_EQ(bad.Get("initialize_calls"), test.initializeCalls);
        // A module whose load failed is not finalized, not even one whose C_Initialize ran.
        EXPECT_EQ(bad.Get("finalize_calls"), 0);
        EXPECT_EQ(good.Get("initialize_calls"), 1);
        // The good copy that follows a failing one still serves.
        EXPECT_EQ(ListSlotsThroughLease(good.path()), CKR_OK);
        EXPECT_NE(caseLog.text().find(InitRecord(test.failure, bad.path())), std::string::npos);
        // Finalized within the loop so the next case starts from an empty registry, before bad and
        // good are destroyed at the end of the iteration.
        ModuleRegistry::Finalize();
    }
}

TEST_F(ModuleRegistryTest, LibraryWithoutGetFunctionListIsSkipped)
{
    // Any shared library that is not a PKCS#11 module will do.
    const std::string library = "libc.so.6";
    DoubleCopy good(dir(), "good.so");

    // libc.so.6 is found through dlopen's search path and loads, so the failure comes from the
    // missing symbol, not from loading.
    InitializeWith({library, good.path()});

    EXPECT_EQ(ProviderCount(), 1);
    EXPECT_EQ(GetProvider(library.c_str()), nullptr);
    EXPECT_FALSE(AcquireProvider(library.c_str()));
    EXPECT_EQ(ListSlotsThroughLease(good.path()), CKR_OK);
    EXPECT_TRUE(Logged(InitRecord("Failed to retrieve C_GetFunctionList pointer in pkcs#11 library", library)));
}

TEST_F(ModuleRegistryTest, SamePathTwiceIsAlreadyInitializedTheSecondTime)
{
    DoubleCopy module(dir(), "module.so");

    // Both rows name the same file, so dlopen gives the same instance twice and the second
    // C_Initialize goes to a module that is already initialised.
    InitializeWith({module.path(), module.path()});

    EXPECT_EQ(ProviderCount(), 1);
    // The second attempt reached the module and was refused by it, not skipped unseen.
    EXPECT_EQ(module.Get("initialize_calls"), 2);
    EXPECT_TRUE(Logged(InitRecord("Invocation of C_Initialize() failed (00000191 )in pkcs#11 library", module.path())));
    // Dropping the refused second handle neither finalizes nor breaks the first entry.
    EXPECT_EQ(module.Get("finalize_calls"), 0);
    EXPECT_EQ(module.Get("initialized"), 1);
    EXPECT_EQ(ListSlotsThroughLease(module.path()), CKR_OK);
}

TEST_F(ModuleRegistryTest, SeventeenPathsLoadAtMostSixteen)
{
    std::vector<std::unique_ptr<DoubleCopy>> modules;
    std::vector<std::string> paths;
    // Seventeen separate copies, one more than the registry keeps.
    for (int i = 0; i < 17; ++i) {
        modules.push_back(std::make_unique<DoubleCopy>(dir(), "m" + std::to_string(i) + ".so"));
        paths.push_back(modules.back()->path());
    }

    InitializeWith(paths);

    // The first sixteen rows fill the registry.
    EXPECT_EQ(ProviderCount(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NE(GetProvider(paths[i].c_str()), nullptr) << i;
        EXPECT_EQ(modules[i]->Get("initialize_calls"), 1) << i;
    }
    EXPECT_EQ(GetProvider(paths[16].c_str()), nullptr);
    EXPECT_FALSE(AcquireProvider(paths[16].c_str()));
    // The seventeenth copy never reaches C_Initialize: the registry stops before initialising it.
    EXPECT_EQ(modules[16]->Get("initialize_calls"), 0);
    // The last slot filled serves like the first.
    EXPECT_EQ(ListSlotsThroughLease(paths[15]), CKR_OK);
}

TEST_F(ModuleRegistryTest, CountOfZeroOrLessLoadsNothing)
{
    DoubleCopy module(dir(), "module.so");
    // One row is passed each time; only the count says how many rows to read.
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        InitializeWith({module.path()}, count);
        EXPECT_EQ(ProviderCount(), 0);
        EXPECT_FALSE(AcquireProvider(module.path().c_str()));
    }
    // Not even C_GetFunctionList was called, across both counts.
    EXPECT_EQ(module.Get("initialize_calls"), 0);
    EXPECT_EQ(module.Get("calls:C_GetFunctionList"), 0);
    // Loading nothing because the count says so is not reported as a problem.
    EXPECT_FALSE(LoggedAProblem());
}

TEST_F(ModuleRegistryTest, ModulesAreInitialisedWithoutLockingAndCalledOneThreadAtATime)
{
    // Whether or not a module could lock for itself: OpenSC deadlocks when it does and a card is
    // pulled, so no module is asked to.
    for (const long cantlock : {0L, 1L}) {
        SCOPED_TRACE(cantlock);
        DoubleCopy module(dir(), "module" + std::to_string(cantlock) + ".so");
        // Both values of cantlock must lead to the same C_Initialize arguments and the same
        // one-at-a-time calls.
        module.Set("cantlock", cantlock);
        // Every C_GetSlotList on this copy waits inside the module until the switch is cleared.
        module.Set("hold_slot_list", 1);
        InitializeWith({module.path()});
        EXPECT_EQ(module.Get("initialize_calls"), 1);
        // The registry's C_Initialize did not ask the module to use operating-system locking.
        EXPECT_EQ(module.Get("last_initialize_os_locking"), 0);

        CK_RV results[2] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
        // Two operations on the same module; whichever gets in first is held inside.
        std::thread one([&] { results[0] = ListSlotsThroughLease(module.path()); });
        std::thread two([&] { results[1] = ListSlotsThroughLease(module.path()); });
        EXPECT_TRUE(WaitFor([&] { return module.Get("inside") == 1; }));
        std::this_thread::sleep_for(50ms); // the second thread would be inside by now if it could
        // After 50 ms the second is still outside the module, kept back by the registry.
        EXPECT_EQ(module.Get("inside"), 1);
        module.Set("hold_slot_list", 0);
        one.join();
        two.join();

        EXPECT_EQ(results[0], CKR_OK);
        EXPECT_EQ(results[1], CKR_OK);
        // The double's highest count of threads inside at once stayed at one.
        EXPECT_EQ(module.Get("max_concurrency"), 1);
        // Finalize before this copy is destroyed, so the next value of cantlock starts from an
        // empty registry.
        ModuleRegistry::Finalize();
    }
}

TEST_F(ModuleRegistryTest, AThreadMayLeaseAModuleItHoldsAlready)
{
    DoubleCopy module(dir(), "module.so");
    InitializeWith({module.path()});

    ProviderLease outer = AcquireProvider(module.path().c_str());
    ASSERT_TRUE(outer);
    {
        // A second lease on the same thread is granted at once; a lease that waited for the outer
        // one would never return.
        ProviderLease inner = AcquireProvider(module.path().c_str());
        EXPECT_TRUE(inner);
    }
    // Still held by the outer lease: another thread waits.
    std::atomic<bool> leased {false};
    // The lease is tested and destroyed within the statement; leased turns true only once a lease
    // was granted.
    std::thread other([&] { leased = static_cast<bool>(AcquireProvider(module.path().c_str())); });
    // Fifty ms in which a lease on another thread would have come through if the outer lease did
    // not block it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(leased);
    // Assigning an empty lease releases the outer one and lets the other thread in.
    outer = ProviderLease();
    other.join();
    EXPECT_TRUE(leased);
}

// A module call that does not return: the command behind it is answered by the watchdog, the
// module is refused at once to everyone else, other modules go on, and once the call returns the
// module serves again.
TEST_F(ModuleRegistryTest, AStalledModuleIsMarkedUnresponsiveUntilItsCallReturns)
{
    DoubleCopy stalled(dir(), "stalled.so");
    DoubleCopy healthy(dir(), "healthy.so");
    // The first call into the stalled copy does not return until the test clears this switch.
    stalled.Set("hold_slot_list", 1);
    std::vector<std::pair<std::string, bool>> notices;
    std::mutex noticesMutex;
    // Records each change of the stalled module's responsiveness; the mutex guards the list
    // between threads that append and the test that reads it.
    ModuleRegistry::SetResponsivenessListener([&](const std::string& path, bool responsive) {
        std::lock_guard<std::mutex> lock(noticesMutex);
        notices.emplace_back(path, responsive);
    });
    // 300 ms per module call, so the watchdog fires long before the 10 s WaitFor limit.
    ModuleRegistry::SetCallBound(300ms);
    InitializeWith({stalled.path(), healthy.path()});

    std::atomic<int> stalledAnswers {0};
    // Counts answers given for the command; here the watchdog answers it, not the operation.
    auto command = std::make_shared<CommandWatch>([&] { ++stalledAnswers; });
    CK_RV result = CKR_GENERAL_ERROR;
    std::thread operation([&] {
        // Ties the command to this thread, so the lease's call is watched against the bound.
        CommandWatch::Scope scope(command);
        result = ListSlotsThroughLease(stalled.path());
    });
    // A second operation queued behind the stalled one gives up once the module is marked.
    std::optional<ModuleRegistry::LeaseRefusal> queued;
    std::thread waiter([&] {
        EXPECT_TRUE(WaitFor([&] { return stalled.Get("inside") == 1; }));
        // Waits behind the stalled operation's lease and comes back, once the module is marked,
        // with the reason it was refused.
        queued = AcquireProvider(stalled.path().c_str()).refusal();
    });

    // The watchdog answers the command once the bound has passed.
    EXPECT_TRUE(WaitFor([&] { return stalledAnswers == 1; }));
    waiter.join();
    EXPECT_EQ(queued, ModuleRegistry::LeaseRefusal::Unresponsive);
    EXPECT_TRUE(command->Expired());
    EXPECT_FALSE(command->Complete()); // the late answer is dropped
    // A new lease is refused straight away, with the same reason.
    const ProviderLease refused = AcquireProvider(stalled.path().c_str());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refusal(), ModuleRegistry::LeaseRefusal::Unresponsive);
    // Marking one module leaves the other serving.
    EXPECT_EQ(ListSlotsThroughLease(healthy.path()), CKR_OK);

    stalled.Set("hold_slot_list", 0);
    // Once the held call returns, the operation ends normally with the module's own result.
    operation.join();
    EXPECT_EQ(result, CKR_OK);
    // Still one answer: the operation's late result does not answer the command a second time.
    EXPECT_EQ(stalledAnswers, 1);
    // Cleared of the mark, the module leases and serves again.
    EXPECT_EQ(ListSlotsThroughLease(stalled.path()), CKR_OK);
    {
        std::lock_guard<std::mutex> lock(noticesMutex);
        // Exactly one notice each way, in order: unresponsive, then responsive.
        EXPECT_EQ(notices,
                  (std::vector<std::pair<std::string, bool>> {{stalled.path(), false}, {stalled.path(), true}}));
    }
    // Both are global settings; putting them back keeps later tests on the default bound and
    // without a listener.
    ModuleRegistry::SetResponsivenessListener(nullptr);
    ModuleRegistry::SetCallBound(ModuleRegistry::DEFAULT_CALL_BOUND);
}

TEST_F(ModuleRegistryTest, AKeyGenerationLeaseHasALongerBound)
{
    DoubleCopy module(dir(), "module.so");
    // Each C_GetSlotList on this copy takes 600 ms, three times the bound set below.
    module.Set("slot_list_delay_ms", 600);
    ModuleRegistry::SetCallBound(200ms);
    InitializeWith({module.path()});

    // A command with no answer callback, watched on the test's own thread for the rest of the
    // test.
    auto command = std::make_shared<CommandWatch>(nullptr);
    CommandWatch::Scope scope(command);
    {
        ProviderLease lease = AcquireProvider(module.path().c_str());
        ASSERT_TRUE(lease);
        // Called before the call it covers; without it the 600 ms call would overrun the 200 ms
        // bound and expire the command.
        lease.ExpectLongCall();
        CK_ULONG slots = 0;
        EXPECT_EQ(lease.functions()->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
    }
    // The slow call stayed within the longer bound: the command did not expire and reports
    // Complete.
    EXPECT_FALSE(command->Expired());
    EXPECT_TRUE(command->Complete());
    // Puts the global bound back for later tests.
    ModuleRegistry::SetCallBound(ModuleRegistry::DEFAULT_CALL_BOUND);
}

TEST_F(ModuleRegistryTest, FinalizeWithNothingLoadedIsQuietAndRepeatable)
{
    // Finalize on an empty registry, once with the default wait and once with none.
    ModuleRegistry::Finalize();
    ModuleRegistry::Finalize(0ms);

    EXPECT_EQ(ProviderCount(), 0);
    EXPECT_FALSE(LoggedAProblem());
    // The registry still loads afterwards.
    DoubleCopy module(dir(), "module.so");
    InitializeWith({module.path()});
    EXPECT_EQ(ListSlotsThroughLease(module.path()), CKR_OK);
}

TEST_F(ModuleRegistryTest, FinalizeWaitsForOperationsInsideAModule)
{
    DoubleCopy module(dir(), "module.so");
    module.Set("hold_slot_list", 1);
    InitializeWith({module.path()});

    std::atomic<bool> callReturned {false};
    CK_RV result = CKR_GENERAL_ERROR;
    std::thread operation([&] {
        result = ListSlotsThroughLease(module.path());
        callReturned = true;
    });
    // The operation is inside the module, holding its lease.
    EXPECT_TRUE(WaitFor([&] { return module.Get("inside") == 1; }));
    // Finalize blocks while a lease is held, so it runs on its own thread with a wait far longer
    // than the test needs.
    std::thread shutdown([] { ModuleRegistry::Finalize(60s); });

    // Finalize has begun once it refuses leases; it must still be waiting for the operation.
    EXPECT_TRUE(WaitFor([&] { return !AcquireProvider(module.path().c_str()); }));
    // C_Finalize has not run while the call is still inside the module.
    EXPECT_EQ(module.Get("finalize_calls"), 0);
    EXPECT_FALSE(callReturned);

    // Releasing the call ends the operation, which frees its lease and lets Finalize go on.
    module.Set("hold_slot_list", 0);
    operation.join();
    shutdown.join();

    EXPECT_EQ(result, CKR_OK);
    EXPECT_EQ(module.Get("finalize_calls"), 1);
    // The double saw no C_Finalize while one of its calls was running.
    EXPECT_EQ(module.Get("finalize_during_call"), 0);
    // The module ends uninitialised.
    EXPECT_EQ(module.Get("initialized"), 0);
    EXPECT_EQ(ProviderCount(), 0);
    EXPECT_FALSE(AcquireProvider(module.path().c_str()));
    EXPECT_FALSE(LoggedAProblem());
}

TEST_F(ModuleRegistryTest, FinalizeThatWaitsInVainLeavesModulesLoaded)
{
    DoubleCopy module(dir(), "module.so");
    module.Set("hold_slot_list", 1);
    InitializeWith({module.path()});

    CK_RV result = CKR_GENERAL_ERROR;
    std::thread operation([&] { result = ListSlotsThroughLease(module.path()); });
    EXPECT_TRUE(WaitFor([&] { return module.Get("inside") == 1; }));

    const auto start = std::chrono::steady_clock::now();
    // Waits the full 100 ms for a lease that is not given back in time.
    ModuleRegistry::Finalize(100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    // Even when it gives up, the registry empties, so no new lease reaches the module.
    EXPECT_EQ(ProviderCount(), 0);
    EXPECT_EQ(GetProvider(module.path().c_str()), nullptr);
    EXPECT_FALSE(AcquireProvider(module.path().c_str()));

    // The operation still inside the module finishes normally.
    module.Set("hold_slot_list", 0);
    // The thread still inside the module finishes after Finalize has returned.
    operation.join();
    EXPECT_EQ(result, CKR_OK);
    // The module was neither finalized nor uninitialised, because a call was still in it.
    EXPECT_EQ(module.Get("finalize_calls"), 0);
    EXPECT_EQ(module.Get("initialized"), 1);
    // The operator gets the warning that the libraries stay loaded.
    EXPECT_TRUE(Logged(kFinWarning));
}

TEST_F(ModuleRegistryTest, LeasesMoveAndCountOnce)
{
    DoubleCopy module(dir(), "module.so");
    InitializeWith({module.path()});

    ProviderLease first = AcquireProvider(module.path().c_str());
    ASSERT_TRUE(first);
    // The entry the lease holds, compared after each move.
    PROVIDER* entry = first.get();
    // Moving leaves first empty, with no function list, and hands its count over without adding
    // one.
    ProviderLease second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.functions(), nullptr);
    EXPECT_EQ(second.get(), entry);
    ProviderLease third;
    EXPECT_FALSE(third);
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), entry);
    // Assigning a new lease over a held one releases the old one; the same thread may take the
    // module again while third still holds it.
    third = AcquireProvider(module.path().c_str());
    EXPECT_EQ(third.get(), entry);
    third = ProviderLease();

    // No lease is left counted: Finalize needs no wait at all to release the module.
    ModuleRegistry::Finalize(0ms);
    EXPECT_EQ(module.Get("finalize_calls"), 1);
    EXPECT_EQ(module.Get("initialized"), 0);
    EXPECT_FALSE(Logged(kFinWarning));
}

TEST_F(ModuleRegistryTest, InitializeAfterFinalizeServesLeasesAgain)
{
    DoubleCopy module(dir(), "module.so");
    InitializeWith({module.path()});
    ModuleRegistry::Finalize();
    // Finalize leaves nothing to lease.
    EXPECT_FALSE(AcquireProvider(module.path().c_str()));

    InitializeWith({module.path()});

    // The second Initialize ran C_Initialize again, which the double accepts because Finalize had
    // uninitialised it.
    EXPECT_EQ(module.Get("initialize_calls"), 2);
    EXPECT_EQ(ListSlotsThroughLease(module.path()), CKR_OK);
}

// Integration tests drive the double in another process through its environment.
TEST_F(ModuleRegistryTest, DoubleReadsItsSettingsAtLoadTime)
{
    // The double reads this variable when the copy is loaded, so it must be set before DoubleCopy
    // is built and may be cleared right after.
    setenv("PKCS11_DOUBLE_CONFIG", "slots=2;initialize_rv=0x30;unknown=1;cantlock", 1);
    DoubleCopy module(dir(), "module.so");
    unsetenv("PKCS11_DOUBLE_CONFIG");

    EXPECT_EQ(module.Get("slots"), 2);
    EXPECT_EQ(module.Get("initialize_rv"), 0x30);
    // A bare key with no value sets nothing.
    EXPECT_EQ(module.Get("cantlock"), 0);
    // The unknown key was ignored, and reading it gives -1.
    EXPECT_EQ(module.Get("unknown"), -1);

    // initialize_rv is cleared again so that the registry can load the copy.
    module.Set("initialize_rv", 0);
    InitializeWith({module.path()});
    ProviderLease lease = AcquireProvider(module.path().c_str());
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.functions()->version.major, 2);
    EXPECT_EQ(lease.functions()->version.minor, 40);
    CK_ULONG slots = 0;
    EXPECT_EQ(lease.functions()->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
    // Two slots, as slots=2 asked.
    EXPECT_EQ(slots, 2u);
    // A function the double leaves out answers CKR_FUNCTION_NOT_SUPPORTED.
    EXPECT_EQ(lease.functions()->C_CloseAllSessions(1), CKR_FUNCTION_NOT_SUPPORTED);
}

class TokensToolsPKCS11SoftHsmTest : public ModuleRegistryTest {
protected:
    // Points SoftHSM2 at a configuration in this test's directory, so the token the test creates
    // lives there, and keeps the former SOFTHSM2_CONF to put back.
    void SetUp() override
    {
        if (!fs::exists(SOFTHSM2_MODULE))
            GTEST_SKIP() << "SoftHSM2 is not installed";
        // Kept so TearDown can restore the environment as it was, including its being unset.
        const char* previous = std::getenv("SOFTHSM2_CONF");
        if (previous != nullptr)
            previousConf_ = previous;

        const fs::path tokens = dir() / "tokens";
        fs::create_directory(tokens);
        const fs::path conf = dir() / "softhsm2.conf";
        // Token directory inside the test directory, the file backend, and only errors logged.
        TestSupport::WriteFile(conf, "directories.tokendir = " + tokens.string()
                                         + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    }

    void TearDown() override
    {
        // Finalize first, while SOFTHSM2_CONF still points at this test's tokens.
        ModuleRegistryTest::TearDown();
        if (previousConf_)
            setenv("SOFTHSM2_CONF", previousConf_->c_str(), 1);
        else
            unsetenv("SOFTHSM2_CONF");
    }

    std::optional<std::string> previousConf_;
};

TEST_F(TokensToolsPKCS11SoftHsmTest, LoadsUsesAndReleasesARealModule)
{
    // Initialises a free slot as a token labelled L with its security-officer and user PINs; a
    // nonzero exit stops the test.
    ASSERT_EQ(std::system("softhsm2-util --init-token --free --label L --so-pin 12345678 --pin 123456 >/dev/null"), 0);
    const std::string path = SOFTHSM2_MODULE;

    InitializeWith({path});

    ASSERT_EQ(ProviderCount(), 1);
    {
        ProviderLease lease = AcquireProvider(path.c_str());
        ASSERT_TRUE(lease);
        CK_ULONG count = 0;
        // The first call gives the number of slots with a token, the second fills them in.
        ASSERT_EQ(lease.functions()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> slots(count);
        ASSERT_EQ(lease.functions()->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
        int labelled = 0;
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info {};
            ASSERT_EQ(lease.functions()->C_GetTokenInfo(slot, &info), CKR_OK);
            // The PKCS#11 label is a fixed-width field padded with blanks, not NUL-terminated, so
            // it is read at its full size.
            const std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
            // L followed by blanks to the full width: L and 31 blanks for a 32-byte field.
            if (label == "L" + std::string(sizeof info.label - 1, ' '))
                ++labelled;
        }
        // Exactly one slot carries the token this test created.
        EXPECT_EQ(labelled, 1);
    }
    ModuleRegistry::Finalize();

    EXPECT_EQ(ProviderCount(), 0);
    EXPECT_FALSE(AcquireProvider(path.c_str()));
    EXPECT_FALSE(LoggedAProblem());
    // Not left behind initialised: a new user of the module may initialise it again, which SoftHSM2
    // refuses (CKR_CRYPTOKI_ALREADY_INITIALIZED) while the registry's C_Initialize stands in a copy
    // that is still loaded. (Whether C_Finalize came before dlclose only the double can show.)
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(getFunctionList(&functions), CKR_OK);
    EXPECT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    // Undone at once, so nothing of this check stays initialised.
    functions->C_Finalize(nullptr);
    dlclose(handle);
}

} // namespace
