// The cooperative runtime: scheduler steps, task runs, semaphores, driven by
// scripted controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "master_logger_test.h"
#include "scheduler_kado.h"
#include "scripted_control.h"
#include "scripted_log.h"
#include "semaphore_kado.h"
#include "task_kado.h"
#include "test_util.h"

using Kado::Scheduler;
using Kado::Semaphore;
using Kado::Task;
using kado_test::contains;
using kado_test::ScriptedControl;

namespace {

// Drives Kado::Scheduler, Task and Semaphore with ScriptedControl producers whose answers are
// listed in advance, and checks how those answers move tasks between ready, waiting and finished.
// Adding a producer to a task gives back a semaphore; another task waits on it and is readied when
// that producer reports new frames or the end of its data. singleStep() picks a ready task, runs
// it and answers 1, 0 or -1 for the whole set, or -2 on an error. Controls, tasks and scheduler
// are linked by plain pointers, so controls are declared before their tasks and tasks before the
// scheduler.
class RuntimeTest : public kado_test::MasterLoggerTest {};

TEST_F(RuntimeTest, EmptySchedulerIsFinished)
{
    Scheduler scheduler;
    EXPECT_TRUE(scheduler.tasksFinished());
    EXPECT_EQ(nullptr, scheduler.getTaskToRun());
    // With no tasks there is nothing left to do, so the step reports the end of data for either
    // value of its flag instead of idling with 0.
    EXPECT_EQ(-1, scheduler.singleStep(true));
    EXPECT_EQ(-1, scheduler.singleStep(false));
}

TEST_F(RuntimeTest, EarliestReadyTaskRuns)
{
    // One scripted answer is enough for several steps: the last entry repeats once the script is
    // used up.
    ScriptedControl a({1}), b({1});
    Task ta("A"), tb("B");
    ta.addProducerComponent(&a, "a");
    tb.addProducerComponent(&b, "b");
    Scheduler scheduler;
    scheduler.registerTask(&ta);
    scheduler.registerTask(&tb);
    // Both tasks are ready with equal priority, so registration order decides. An answer of 1
    // leaves A ready, and A therefore takes all three steps while B is not computed once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1, scheduler.singleStep(true));
    EXPECT_EQ(3u, a.computes());
    EXPECT_EQ(0u, b.computes());
    // The argument of singleStep() arrives at the control as its single flag, while the blocking
    // flag is false in these steps.
    EXPECT_EQ(std::vector<bool>({true, true, true}), a.single_flags());
    EXPECT_EQ(std::vector<bool>({false, false, false}), a.blocking_flags());
    // A task that is not ready is skipped.
    Semaphore other;
    // The wait alone takes A out of the ready tasks; no computation is needed for it.
    ASSERT_EQ(Kado::statusWaitE, other.wait(&ta));
    EXPECT_EQ(&tb, scheduler.getTaskToRun());
    EXPECT_EQ(1, scheduler.singleStep(false));  // B ran and stays ready
    EXPECT_TRUE(ta.isWaiting());
    EXPECT_EQ(std::vector<bool>({false}), b.single_flags());
}

TEST_F(RuntimeTest, HigherPriorityWins)
{
    ScriptedControl a({1}), b({1});
    Task ta("A"), tb("B");
    ta.addProducerComponent(&a, "a");
    tb.addProducerComponent(&b, "b");
    // At equal priority A would win by being registered first, so B can come out on top only
    // through the larger number.
    tb.setPriority(2);
    Scheduler scheduler;
    scheduler.registerTask(&ta);
    scheduler.registerTask(&tb);
    EXPECT_EQ(&tb, scheduler.getTaskToRun());
    EXPECT_EQ(0, ta.getQueueUsage());
}

TEST_F(RuntimeTest, TaskWithoutProducersFails)
{
    Task task("empty");
    EXPECT_EQ(-2, task.run(true));
    // The failure shows in the return value alone: the task's own error code is still 0, while the
    // scheduler below records a message that names the step.
    EXPECT_EQ(0, task.get_error_info().get_code());
    Scheduler scheduler;
    scheduler.registerTask(&task);
    EXPECT_EQ(-2, scheduler.singleStep(true));
    EXPECT_TRUE(contains(scheduler.get_error_info().get_message(), "Scheduler::singleStep()"));
}

TEST_F(RuntimeTest, WaitingTaskIsReadiedByTheProducersSignal)
{
    ScriptedControl consumer({0, 1}, "consumer"), producer({1}, "producer");
    Task ta("A"), tb("B");
    Semaphore* fromB = nullptr;
    ta.addProducerComponent(&consumer, "consumer");
    fromB = tb.addProducerComponent(&producer, "producer");
    EXPECT_EQ(&tb, fromB->get_owner());
    // The consumer finds its input empty the first time it is computed.
    consumer.on_compute([&] {
        // The count already includes the running call, so 1 means the first computation. The wait
        // is made from inside A's own run, and fromB is captured by reference because it is
        // assigned before the first step.
        if (consumer.computes() == 1) fromB->wait(&ta);
    });
    Scheduler scheduler;
    scheduler.registerTask(&ta);
    scheduler.registerTask(&tb);

    EXPECT_EQ(1, scheduler.singleStep(true));  // A waits, B is ready
    EXPECT_TRUE(ta.isWaiting());
    // The link names the task that owns the semaphore, not the semaphore itself.
    EXPECT_EQ(&tb, ta.getWaitingFor());
    EXPECT_EQ(1u, ta.getWaitCount());
    // The producer's answer of 1 signals fromB, which readies A and empties the list of waiters.
    EXPECT_EQ(1, scheduler.singleStep(true));  // B produces and signals
    EXPECT_TRUE(ta.isReady());
    EXPECT_TRUE(fromB->get_waiters().empty());
    EXPECT_EQ(&tb, ta.getWaitingFor());  // the link stays after the wake-up
    // B answered 1 and is still ready too, so A is chosen again for its earlier registration.
    EXPECT_EQ(&ta, scheduler.getTaskToRun());
}

TEST_F(RuntimeTest, WaitingTwiceStandsTwiceAndOneSignalEmpties)
{
    ScriptedControl c({0});
    Task owner("owner"), task("T");
    Semaphore* semaphore = owner.addProducerComponent(&c, "c");
    // Waits are not merged: the same task on the same semaphore gets two entries, and its wait
    // count goes to 2.
    EXPECT_EQ(Kado::statusWaitE, semaphore->wait(&task));
    EXPECT_EQ(Kado::statusWaitE, semaphore->wait(&task));
    EXPECT_EQ(2u, semaphore->get_waiters().size());
    EXPECT_EQ(2u, task.getWaitCount());
    // One signal wakes the whole list, here from two entries to none, unlike a counting semaphore
    // that releases one waiter per signal.
    semaphore->signal();
    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(semaphore->get_waiters().empty());
    semaphore->signal();  // nothing left to wake
    EXPECT_TRUE(task.isReady());
}

TEST_F(RuntimeTest, SignalReadiesFinishedTasksToo)
{
    ScriptedControl c({-1});
    Task task("T");
    task.addProducerComponent(&c, "c");
    EXPECT_EQ(-1, task.run(true));
    EXPECT_TRUE(task.isFinished());
    Semaphore free;  // no owner
    free.wait(&task);
    // The link is taken from the semaphore's owner, so without an owner it stays null even though
    // the task has waited.
    EXPECT_EQ(nullptr, task.getWaitingFor());
    free.signal();
    // The signal does not spare a task that had already reached its end of data: it is ready and
    // could be run again.
    EXPECT_TRUE(task.isReady());
}

TEST_F(RuntimeTest, FinishedTaskStaysFinishedUntilReadied)
{
    ScriptedControl c({-1});
    Task task("T");
    Semaphore* semaphore = task.addProducerComponent(&c, "c");
    Task waiter("W");
    // The waiter is not registered with the scheduler, so its state has no part in the step
    // results below.
    semaphore->wait(&waiter);
    Scheduler scheduler;
    scheduler.registerTask(&task);
    EXPECT_EQ(-1, scheduler.singleStep(true));
    EXPECT_TRUE(waiter.isReady());  // end of data signals the consumers
    // A finished task is not picked again, so the step answers -1 without computing the control,
    // whose count stays at 1.
    EXPECT_EQ(-1, scheduler.singleStep(true));
    EXPECT_EQ(1u, c.computes());
    // Readying lifts the finished state. The next step computes the control a second time, and its
    // repeated -1 finishes the task again.
    task.setReady();
    EXPECT_EQ(-1, scheduler.singleStep(true));
    EXPECT_EQ(2u, c.computes());
}

TEST_F(RuntimeTest, StepThatLeavesEveryTaskWaitingIsIdle)
{
    ScriptedControl c({0});
    Task task("T");
    Semaphore input;
    task.addProducerComponent(&c, "c");
    // No producer in the task set signals this semaphore, so the task sleeps until the test
    // signals it by hand.
    c.on_compute([&] { input.wait(&task); });
    Scheduler scheduler;
    scheduler.registerTask(&task);
    EXPECT_EQ(0, scheduler.singleStep(false));
    // Now no task is ready, so nothing is computed. The answer is 0 rather than -1 because a
    // waiting task is not a finished one.
    EXPECT_EQ(0, scheduler.singleStep(false));
    EXPECT_EQ(1u, c.computes());
    input.signal();
    EXPECT_EQ(&task, scheduler.getTaskToRun());
}

// The step answers for the whole task set, not for the task it ran: a task
// that finishes while another still waits or is ready does not end the
// segment.
TEST_F(RuntimeTest, StepResultFollowsEveryTaskNotTheOneThatRan)
{
    // The state B is brought into before the step, while A is the task that runs.
    enum Other { readyE, waitingE, finishedE };
    struct Case {
        char const* name;
        int answer;  // of the task that runs
        Other other;
        int result;
    } const cases[] = {
        {"ends, other waits", -1, waitingE, 0},          {"ends, other ready", -1, readyE, 1},
        {"ends, other finished", -1, finishedE, -1},     {"waits, other finished", 0, finishedE, 0},
        {"new frames, other finished", 1, finishedE, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // B's answer of -1 matters just for the cases where B must be finished; it is used up by
        // the direct run below, before the scheduler exists.
        ScriptedControl a({c.answer}), b({-1});
        Task ta("A"), tb("B");
        ta.addProducerComponent(&a, "a");
        tb.addProducerComponent(&b, "b");
        Semaphore input;
        // For the answer 0 the control also puts its task on the semaphore, so that A really is
        // waiting when the step looks at the set.
        if (c.answer == 0) a.on_compute([&] { input.wait(&ta); });
        if (c.other == waitingE) input.wait(&tb);
        if (c.other == finishedE) {
            ASSERT_EQ(-1, tb.run(true));
        }
        Scheduler scheduler;
        scheduler.registerTask(&ta);  // the earliest ready task runs
        scheduler.registerTask(&tb);
        // In "ends, other ready" A answers -1 but B can still run, so the step gives 1. In "waits,
        // other finished" A still waits, so it gives 0 although B is done.
        EXPECT_EQ(c.result, scheduler.singleStep(true));
        EXPECT_EQ(1u, a.computes());
    }
}

// The scripted answers of two producers of one task and what a single run must leave behind: its
// return value, whether the task is finished, and whether a task waiting on the first producer was
// woken.
struct RunCase {
    char const* name;
    int p1;
    int p2;
    int result;
    bool finished;
    bool p1_signalled;
};

// A run computes both producers in order and keeps the last answer that is not 0, so 1 then 0
// gives 1 and 1 then -1 gives -1. The finished state is separate: one producer at its end is
// enough, so -1 then 1 returns 1 and still finishes the task.
TEST_F(RuntimeTest, RunResultComesFromTheLastProducerThatDidNotWait)
{
    RunCase const cases[] = {
        {"new frames then wait", 1, 0, 1, false, true},
        {"end then new frames", -1, 1, 1, true, true},
        {"new frames then end", 1, -1, -1, true, true},
        {"both wait", 0, 0, 0, false, false},
        {"wait then new frames", 0, 1, 1, false, false},
    };
    for (RunCase const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedControl p1({c.p1}), p2({c.p2});
        Task task("T"), waiter("W");
        Semaphore* s1 = task.addProducerComponent(&p1, "p1");
        task.addProducerComponent(&p2, "p2");
        s1->wait(&waiter);
        EXPECT_EQ(c.result, task.run(true));
        EXPECT_EQ(c.finished, task.isFinished());
        // Both 1 and -1 signal the producer's semaphore; 0 leaves the waiter asleep.
        EXPECT_EQ(c.p1_signalled, waiter.isReady());
        // The second producer is computed even when the first one waits or ends.
        EXPECT_EQ(1u, p2.computes());
    }
}

TEST_F(RuntimeTest, ControlErrorEndsTheStep)
{
    ScriptedControl p1({-2}, "labeler"), p2({1});
    Task task("T");
    task.addProducerComponent(&p1, "p1");
    task.addProducerComponent(&p2, "p2");
    Scheduler scheduler;
    scheduler.registerTask(&task);
    EXPECT_EQ(-2, scheduler.singleStep(true));
    // The error stops the run at once, so the second producer is not reached. The task stays ready
    // rather than finished.
    EXPECT_EQ(0u, p2.computes());
    EXPECT_TRUE(task.isReady());
    Kado::ErrorInfo const& error = scheduler.get_error_info();
    EXPECT_EQ(5, error.get_code());
    std::string const& message = error.get_message();
    size_t const outer = message.find("Scheduler::singleStep()");
    size_t const inner = message.find("Task::run()");
    size_t const origin = message.find("labeler failed");
    // A text that is not found gives npos, the largest size_t. Once the innermost text is known to
    // be there, the two comparisons also prove that the outer ones are, in the order scheduler,
    // task, control.
    ASSERT_NE(std::string::npos, origin);
    EXPECT_LT(outer, inner);
    EXPECT_LT(inner, origin);
}

// A producer without a control, or one whose control answers outside the
// four status values, ends the step like a failed control: no later
// producer is computed and no consumer is woken.
TEST_F(RuntimeTest, ProducerWithoutControlOrWithAStrayAnswerEndsTheStep)
{
    struct Case {
        char const* name;
        bool has_control;
        int answer;
        char const* message;
    } const cases[] = {
        {"no control", false, 1, "producer p1 has no control"},
        {"answer 2", true, 2, "producer p1 answered an invalid status: 2"},
        {"answer -3", true, -3, "producer p1 answered an invalid status: -3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedControl p1({c.answer}), p2({1});
        Task task("T"), waiter("W");
        // A null control is accepted here and still gets a semaphore; the error comes when the
        // producer is run.
        Semaphore* s1 = task.addProducerComponent(c.has_control ? &p1 : nullptr, "p1");
        task.addProducerComponent(&p2, "p2");
        ASSERT_EQ(Kado::statusWaitE, s1->wait(&waiter));
        Scheduler scheduler;
        scheduler.registerTask(&task);
        EXPECT_EQ(-2, scheduler.singleStep(false));
        EXPECT_EQ(0u, p2.computes());
        EXPECT_TRUE(task.isReady());
        EXPECT_TRUE(waiter.isWaiting());
        EXPECT_EQ(1u, s1->get_waiters().size());
        std::string const& message = scheduler.get_error_info().get_message();
        EXPECT_TRUE(contains(message, c.message)) << message;
        EXPECT_TRUE(contains(message, "Scheduler::singleStep()")) << message;
    }
}

TEST_F(RuntimeTest, WaitCycleIsAnErrorNotACrash)
{
    ScriptedControl ca({0}), cb({0});
    Task ta("A"), tb("B");
    ta.addProducerComponent(&ca, "a");
    Semaphore* ofA = ta.addProducerComponent(&ca, "a2");
    Semaphore* ofB = tb.addProducerComponent(&cb, "b");
    // B waits for A; A waiting for B would close the ring.
    ASSERT_EQ(Kado::statusWaitE, ofA->wait(&tb));
    // The refusal comes before any change: the ring B to A to B is found by following the links,
    // and A keeps a wait count of 0, no link and no entry in the list.
    EXPECT_EQ(Kado::statusErrE, ofB->wait(&ta));
    EXPECT_TRUE(ta.isReady());
    EXPECT_EQ(0u, ta.getWaitCount());
    EXPECT_EQ(nullptr, ta.getWaitingFor());
    EXPECT_TRUE(ofB->get_waiters().empty());
    EXPECT_TRUE(contains(ofB->get_error_info().get_message(), "would wait for itself"));
    // Waiting on one's own producer is the shortest ring.
    EXPECT_EQ(Kado::statusErrE, ofA->wait(&ta));
}

TEST_F(RuntimeTest, StepsAreTraced)
{
    kado_test::ScriptedLog log("VERBOSE");
    ScriptedControl c({1, -1});
    Task ta("reader"), tb("other");
    Semaphore* semaphore = ta.addProducerComponent(&c, "pcm");
    // This waiter is not registered and serves to give the producer's signal somebody to wake.
    semaphore->wait(&tb);
    Scheduler scheduler;
    scheduler.registerTask(&ta);
    EXPECT_EQ(1, scheduler.singleStep(true));
    EXPECT_EQ(-1, scheduler.singleStep(true));
    EXPECT_EQ(1, log.count("Task::run() producer (pcm)  task (reader) rc=(1)"));
    EXPECT_EQ(1, log.count("Task::run() producer (pcm)  task (reader) rc=(-1)"));
    EXPECT_EQ(1, log.count("Task::run() rc=(-1)"));
    EXPECT_EQ(1, log.count("Scheduler::single_step() rc=(1)"));
    EXPECT_EQ(1, log.count("Scheduler::single_step() rc=(-1)"));
    EXPECT_EQ(1, log.count("Semaphore::wait() on task other"));
    // Two steps signal, but the trace appears once: the first signal empties the list, and the one
    // at the end of data finds nobody.
    EXPECT_EQ(1, log.count("Semaphore::signal() sent to task other"));
}

TEST_F(RuntimeTest, TaskReportsItsWaitsWhenDeleted)
{
    kado_test::ScriptedLog log("INFO");
    {
        // The report is written when the task is destroyed, hence the inner block. The semaphore
        // is declared after the task and so goes first, and the log outlives both.
        Task task("decoder");
        Semaphore semaphore;
        semaphore.wait(&task);
        semaphore.wait(&task);
    }
    EXPECT_EQ(1, log.count("Task decoder waited 2 times"));
    EXPECT_EQ(0, log.count("Semaphore::wait()"));  // VERBOSE is off
}

}  // namespace
