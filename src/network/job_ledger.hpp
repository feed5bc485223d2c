#pragma once
// Where a poller notes the jobs it has acknowledged until the service has been told their
// outcome, so that none is dropped without a word: not by a quit, not by a crash.
//
// Thread: called from the poller's tasks, held() and told() on the blocking pool (they may write
// a file), claim() anywhere.

#include <string>

namespace quorvane::network {

class JobLedger {
 public:
  virtual ~JobLedger() = default;
  // The job was acknowledged: from now on it is ours to tell.
  virtual void held(const std::string& job_id) = 0;
  // Before the outcome is reported: true for the one caller that is to tell it; false when it
  // has been told already (a quit that could not wait for it).
  virtual bool claim(const std::string& job_id) = 0;
  // The report was sent, or given up: nothing more to do for the job.
  virtual void told(const std::string& job_id) = 0;
};

}  // namespace quorvane::network
