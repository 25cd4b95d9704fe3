/*
 * Runs jobs through a worker loop on a real thread and checks what comes back over reply channels.
 * A test makes a channel, moves its receiver into the thread, and sends closures that get the
 * loop's state by reference. Results leave that thread through a reply, an atomic or stderr. Where
 * a loop runs, the sender is reset before the join, because the loop ends only once the senders
 * are gone and the queue is drained.
 */
#include "pipeline/workers/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/workers/job_reply.h"

namespace brenvik {
namespace {

// Lives on the worker thread's own stack, so jobs can change it without a lock.
struct CounterState {
  std::vector<int> seen;
};

using Job = WorkerJob<CounterState>;

TEST(WorkerThreaded, RunsJobsInOrderAndAnswersReplies) {
  auto [jobs, receiver] = make_channel<Job>();
  std::thread worker([r = std::move(receiver)]() mutable {
    CounterState state;
    run_worker_loop(r, state);
  });
  std::vector<ReplyReceiver<std::vector<int>>> answers;
  for (int i = 0; i < 50; ++i) {
    auto [reply, answer] = job_reply<std::vector<int>>();
    ASSERT_TRUE(jobs.send([i, reply = std::move(reply)](CounterState &s) mutable {
      s.seen.push_back(i);
      // Answers with the list as it stands after this job: job 2 sends {0, 1, 2}, hence the size
      // of i + 1 and last element i checked below.
      reply.send(s.seen);
    }));
    answers.push_back(std::move(answer));
  }
  for (int i = 0; i < 50; ++i) {
    auto got = answers[i].wait();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(got->back(), i);
  }
  jobs.reset();
  worker.join();
}

TEST(WorkerThreaded, AFaultingJobClosesItsReplyAndTheNextJobSeesTheState) {
  auto [jobs, receiver] = make_channel<Job>();
  std::thread worker([r = std::move(receiver)]() mutable {
    CounterState state;
    run_worker_loop(r, state);
  });
  // Capture before the first job: the worker may run it at once.
  ::testing::internal::CaptureStderr();
  auto [bad_reply, bad_answer] = job_reply<int>();
  // The closure owns the reply, so throwing before any send destroys it unsent, and that is what
  // ends the wait on bad_answer with an error.
  jobs.send([reply = std::move(bad_reply)](CounterState &s) mutable {
    s.seen.push_back(7);
    throw std::runtime_error("broken");
  });
  auto [oom_reply, oom_answer] = job_reply<int>();
  jobs.send([reply = std::move(oom_reply)](CounterState &) mutable { throw std::bad_alloc(); });
  auto [good_reply, good_answer] = job_reply<std::vector<int>>();
  jobs.send([reply = std::move(good_reply)](CounterState &s) mutable { reply.send(s.seen); });

  auto bad = bad_answer.wait();
  auto oom = oom_answer.wait();
  auto good = good_answer.wait();
  jobs.reset();
  worker.join();
  // Read after the join, when the worker can write nothing more.
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "internal error: the job crashed");
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error().message, "internal error: the job crashed");
  ASSERT_TRUE(good);
  // The 7 was pushed before the throw and stays: a failed job's changes to the state are not
  // rolled back.
  EXPECT_EQ(*good, std::vector<int>{7});
  EXPECT_EQ(err, "worker job panicked; continuing\nworker job panicked; continuing\n");
}

TEST(WorkerThreaded, QueuedJobsRunAfterTheLastSenderIsGone) {
  auto [jobs, receiver] = make_channel<Job>();
  std::atomic<int> ran{0};
  // Queue first, start the worker after every sender is gone.
  for (int i = 0; i < 5; ++i) jobs.send([&ran](CounterState &) { ++ran; });
  jobs.reset();
  std::thread worker([r = std::move(receiver)]() mutable {
    CounterState state;
    run_worker_loop(r, state);
  });
  worker.join();
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerThreaded, APushToAnEndedWorkerFailsAndClosesTheReply) {
  auto [jobs, receiver] = make_channel<Job>();
  { auto gone = std::move(receiver); }
  auto [reply, answer] = job_reply<int>();
  // The refused job is destroyed with the reply inside it, so the wait below returns an error
  // instead of blocking.
  EXPECT_FALSE(jobs.send([reply = std::move(reply)](CounterState &) mutable { reply.send(1); }));
  auto got = answer.wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "internal error: the job crashed");
}

TEST(WorkerThreaded, AnAnswerToAGoneRequesterIsDropped) {
  auto [jobs, receiver] = make_channel<Job>();
  std::thread worker([r = std::move(receiver)]() mutable {
    CounterState state;
    run_worker_loop(r, state);
  });
  ::testing::internal::CaptureStderr();
  // The worker waits at the gate until the requester is surely gone.
  std::promise<void> gate;
  // Holds the worker in this first job, so the next one cannot run before its answer end has left
  // scope.
  jobs.send([opened = gate.get_future()](CounterState &) mutable { opened.wait(); });
  auto sent = std::make_shared<int>(3);
  // Watches the value without keeping it alive; the job takes over the only strong reference.
  const std::weak_ptr<int> dropped = sent;
  {
    auto [reply, answer] = job_reply<std::shared_ptr<int>>();
    jobs.send([reply = std::move(reply), sent = std::move(sent)](CounterState &s) mutable {
      reply.send(std::move(sent));
      s.seen.push_back(3);  // the job goes on after its answer
    });
  }
  gate.set_value();
  auto [reply, answer] = job_reply<std::vector<int>>();
  jobs.send([reply = std::move(reply)](CounterState &s) mutable { reply.send(s.seen); });
  // The 3 is pushed after the send, so seeing it proves that sending to a gone requester did not
  // end the job.
  EXPECT_EQ(answer.wait().value(), std::vector<int>{3});
  jobs.reset();
  worker.join();
  // Nothing holds the answer once its job is done, and the job ended normally.
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(WorkerThreaded, SpawnedThreadCarriesItsName) {
  auto [reply, answer] = job_reply<std::string>();
  ASSERT_TRUE(spawn_named_thread("translate", [reply = std::move(reply)]() mutable {
    // Linux limits a thread name to 15 characters plus the terminator, so 32 bytes are ample.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    reply.send(name);
  }));
  EXPECT_EQ(answer.wait().value(), "translate");
}

}  // namespace
}  // namespace brenvik
