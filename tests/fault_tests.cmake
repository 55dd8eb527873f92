# Fault injection: full disks, killed processes, pictures at the limits.
