// A thread of the platform's own that runs one job at a time: the
// read-ahead of input files and the write-behind of output files, which
// overlap copying to and from the system with the work on the data.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// It never takes the signals that end the program: they go to the main
// thread, which can hold them off while it names or removes a temporary
// file. What a job writes, the caller may read once Wait has returned.
class TJobThread {
 public:
  TJobThread();
  ~TJobThread();  // waits for the job under way
  TJobThread(const TJobThread&) = delete;
  TJobThread& operator=(const TJobThread&) = delete;

  // Waits for the job before, then starts this one.
  void Start(std::function<void()> job);
  // Waits until no job is under way.
  void Wait();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};
