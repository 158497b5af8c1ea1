"""Velmo's benchmark suite: workloads timed against hand-written Python renderers.

Run it with ``python bench/run.py`` (``make bench``); ``--help`` lists the options.
"""
