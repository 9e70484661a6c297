"""Helpers shared by the SDK's training and scoring code."""
