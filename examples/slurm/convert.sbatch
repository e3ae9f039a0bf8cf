#!/bin/bash
# A list of scans converted by the tasks of a Slurm array job, each task taking its share of the
# list (--shard auto reads which from Slurm's variables), the images into one folder, each at the
# path its scan has in the list (-R: scans/a/x.spm gives images/scans/a/x.img; a /./ in a path
# starts what is kept), so that repeated names in different folders never collide:
#   find scans -name '*.spm' > scans.txt; sbatch convert.sbatch scans.txt images
# After a cancel, a time limit or a lost node, submit it again: with --update only what is
# missing or incomplete is converted, nothing twice.
#SBATCH --job-name=quelbex
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --mem=4G
#SBATCH --time=02:00:00
#SBATCH --output=quelbex-%A_%a.out

# exec: the SIGTERM of scancel or of the time limit must reach quelbex-batch itself, which then
# stops cleanly. Under proctrack/cgroup Slurm signals only the batch shell, and a shell waiting
# for its child would leave the conversions running until the SIGKILL.
exec quelbex-batch --shard auto --update -R -j "${SLURM_CPUS_PER_TASK:-1}" \
  --files-from "${1:-scans.txt}" -o "${2:-images}"
