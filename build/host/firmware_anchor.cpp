// firmware library anchor
