#!/bin/bash
echo '{"deploymentId": "x"}'
