// Work that may wait on other programs (deploy hooks, update-ca-certificates) runs on a thread
// of its own while the window goes on painting and animating; only user input waits.
#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <future>
#include <thread>
#include <utility>

#include "KVWidgets.h"

namespace kv {

// Runs `work` on a new thread and returns what it returns (or raises what it raises). Until it
// ends the caller's event loop runs without user input events, so the page stays drawn and
// `indicator` (when given) turns; a click cannot start a second change meanwhile.
template <class TWork>
auto RunAwayFromGui(TKVActivityIndicator* indicator, TWork&& work) -> decltype(work()) {
  using TResult = decltype(work());
  std::packaged_task<TResult()> task(std::forward<TWork>(work));
  std::future<TResult> result = task.get_future();
  QEventLoop loop;
  const bool started = indicator && !indicator->Animate();
  if (started) indicator->StartAnimation();
  std::thread worker([&task, &loop] {
    task();
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  if (started) indicator->StopAnimation();
  return result.get();
}

}  // namespace kv
