"""The collector service: HTTP routes, keys, the upload queue, processing, the webhook."""
