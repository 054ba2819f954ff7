/*
 * A function-local static makes concurrent first calls build one shared set.
 */
#include "metrics/self_metrics.h"

namespace velnor::metrics {

EnhancedMetrics& GetEnhancedMetrics() {
  static EnhancedMetrics* const kSet = new EnhancedMetrics();
  return *kSet;
}

}  // namespace velnor::metrics
