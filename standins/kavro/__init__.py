"""kavro: a framework for automated testing of network devices."""
