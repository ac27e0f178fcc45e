"""Placeholder demo: grows into the robot-declaration walkthrough."""
import ostrel

print(f"ostrel {ostrel.__version__}")
