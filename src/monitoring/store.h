// What the monitoring views need of the store: the event feed as read back
// and the notification acknowledgements. The composition root implements it
// over the one store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/monitoring.h"

namespace velnor::monitoring {

// Every method may be called from many threads at once. An error means the
// store could not be read or written; the views answer it without showing
// its text.
class Store {
 public:
  virtual ~Store() = default;

  // Records the notification (any non-blank id) acknowledged by actor now,
  // keeping a dismissal it has; returns the acknowledgement without one.
  virtual Result<types::NotificationAcknowledgement> AcknowledgeNotification(std::string_view notification_id,
                                                                             std::string_view actor) = 0;
  // Records the notification acknowledged and dismissed by actor now.
  virtual Result<types::NotificationAcknowledgement> DismissNotification(std::string_view notification_id,
                                                                         std::string_view actor) = 0;
  // The recorded acknowledgements of those ids, keyed by id; ids without
  // one are absent.
  virtual Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
      const std::vector<std::string>& notification_ids) = 0;
  // The newest events, at most limit (below 1: 50; at most 200), oldest
  // first, each with every stored field (its route included).
  virtual Result<std::vector<types::MonitoringEvent>> LatestEvents(int64_t limit) = 0;
  // The events after the event id cursor in id order (limit as above).
  virtual Result<types::EventPage> ListEvents(std::string_view cursor, int64_t limit) = 0;
};

}  // namespace velnor::monitoring
