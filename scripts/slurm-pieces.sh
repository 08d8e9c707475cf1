#!/usr/bin/env bash
# Runs one piece of a zelcancel run as a task of a Slurm job array: task K of an array 1-P runs --piece K/P.
#
#   sbatch --array=1-P scripts/slurm-pieces.sh P [ZELCANCEL_OPTIONS] INPUT OUTPUT_BASE SAMPLE_RATE ... START COUNT
#
# Every task reads the recording where it lies (a file system all nodes see) and writes
# OUTPUT_BASE_START_COUNT.K-of-P.~xqr beside it. When the array has finished, the pieces one after another are the
# residual of one run:
#
#   cat OUTPUT_BASE_START_COUNT.{1..P}-of-P.~xqr > residual.iq
#
# ZELCANCEL names the program (default: zelcancel on the PATH).
#SBATCH --job-name=zelcancel-pieces
#SBATCH --cpus-per-task=2
#SBATCH --output=zelcancel-piece-%a.log
set -euo pipefail
if [ $# -lt 11 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=1-P $0 P [ZELCANCEL_OPTIONS] INPUT OUTPUT_BASE ... START COUNT" >&2
    exit 2
fi
pieces=$1
shift
exec "${ZELCANCEL:-zelcancel}" --threads "${SLURM_CPUS_PER_TASK:-2}" --piece "${SLURM_ARRAY_TASK_ID}/${pieces}" "$@"
