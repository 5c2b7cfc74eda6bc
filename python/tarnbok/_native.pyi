"""Private native helpers of the tarnbok package"""
